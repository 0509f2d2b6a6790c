// Supplier invites and endpoints of the Kamvio API: parsing an invite code or
// link, redeeming it for a supplier key and a grant, and the files uploaded
// under a grant. Plain values and a pure parser; no locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "kamvio/workspace.h"

namespace kms::kamvio {

// Text that is neither an invite code nor an invite link.
extern const Error ErrNotInvite;

// A parsed invite.
struct Invite {
  std::string Code;    // normal form: "KMV-XXXX-XXXX" or "KMVD-XXXX-XXXX"
  std::string Server;  // "scheme://host" of a link; empty for a bare code
  bool Dev = false;    // the code is for the development instance ("KMVD")
};

// Reads a code ("kmv abcd-efgh", any case, any dashes and spaces; O, I and L
// read as 0, 1, 1; U never occurs) or an http(s) link whose path holds the
// code after its last "/d/". Fails only with ErrNotInvite.
Result<Invite> ParseInvite(std::string_view text);

// The answer of redeeming an invite.
struct Redeemed {
  struct SupplierRef {
    std::string Email{};  // "email"
    std::string Name{};   // "name"
  };
  std::string Key{};  // "key", omitted when empty: a new supplier key (a bearer token)
  SupplierRef Supplier{};
  kamvio::Grant Grant{};
};

// One file uploaded under a grant.
struct SupplierUpload {
  std::string ID{};
  std::string Name{};
  int64_t Size = 0;
  std::string SHA256{};
  std::string Status{};
  Time UploadedAt{};
};

// One page of a grant's uploads; Next is empty on the last page.
struct SupplierPage {
  std::vector<SupplierUpload> Uploads;
  std::string Next;
};

Json ToJson(const Redeemed& r);
Json ToJson(const SupplierUpload& r);
Status FromJson(const Json& j, Redeemed& out);
Status FromJson(const Json& j, SupplierUpload& out);

}  // namespace kms::kamvio
