// The supplier side of the stand-in server: invites redeemed for a grant (and
// a new supplier key when the device has none), and a grant's uploads.
#include <openssl/rand.h>

#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

namespace {

// The characters of an invite code: digits and capitals without O, I, L
// (read as 0, 1, 1) and U.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Takes 8 random bytes, one per character. The alphabet has 32 characters and 256 is a multiple of
// 32, so the modulo favours none of them: byte 42 gives 42 % 32 = 10, the letter A. The result has
// the form KMV-xxxx-xxxx, or KMVD-xxxx-xxxx for a dev invite.
std::string newCode(bool dev) {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char x : b) s += kCodeAlphabet[x % kCodeAlphabet.size()];
  return std::string(dev ? "KMVD-" : "KMV-") + s.substr(0, 4) + "-" + s.substr(4);
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for the negative values a
  // plain char can hold.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

struct Supplier : Endpoint {
  void redeem() {
    auto j = body();
    if (!j) return;
    const std::string code = upper(Str(*j, "code"));
    const std::string device = Str(*j, "device");
    // A device that sends a key must send a valid one; without one it gets a
    // new supplier account and its key.
    std::optional<std::pair<std::string, Account>> who;
    if (!Bearer(c.req).empty()) {
      who = auth();
      if (!who) return;
    }
    // Held to the end, so the lookup, the new account and the new grant are one step, and the
    // pointers into the server's lists stay valid until the reply is built.
    std::lock_guard lk(m.mu);
    auto inv = m.invites.find(code);
    if (inv == m.invites.end()) {
      return ReplyError(c.res, 404, "invite_not_found", "pozvánka neexistuje nebo už neplatí");
    }
    const Invite& invite = inv->second;
    // An invite without valid_until does not expire. The end is exclusive: at exactly valid_until
    // it is already refused.
    if (invite.grant.valid_until && Clock::now() + m.skew >= *invite.grant.valid_until) {
      return ReplyError(c.res, 410, "invite_expired", "pozvánka vypršela — požádej o novou");
    }
    std::string key;
    std::string token;
    if (who) {
      token = who->first;
    } else {
      key = "sk-" + RandomHex(20);
      token = key;
      Account acc;
      acc.id = m.next_account_id++;
      acc.name = invite.supplier_name;
      acc.email = invite.supplier_email;
      acc.kind = "supplier";
      m.accounts[token] = acc;
    }
    // A reference to the stored account, not the copy auth() returned, so the grant id added below
    // is kept. For a new supplier the entry was inserted just above.
    Account& acc = m.accounts[token];
    // Redeeming the same invite again gives the grant already made from it.
    const Grant* grant = nullptr;
    for (const auto& id : acc.grants) {
      auto from = m.grant_invite.find(id);
      if (from != m.grant_invite.end() && from->second == code) grant = m.GrantLocked(id);
    }
    if (!grant) {
      // The invite's grant serves as a template: what is not set below, such as valid_until and
      // the project, is carried over unchanged.
      Grant g = invite.grant;
      g.id = "g" + RandomHex(8);
      g.status = "active";
      g.device = device;
      m.grants.push_back(g);
      m.grant_invite[g.id] = code;
      acc.grants.push_back(g.id);
      // The address is taken after push_back, since growing the list can move its elements.
      grant = &m.grants.back();
    }
    json out = json::object();
    // The key is sent just when it was made in this call; a device that came with its own key gets
    // none back.
    if (!key.empty()) out["key"] = key;
    out["supplier"] = {{"email", acc.email}, {"name", acc.name}};
    out["grant"] = m.GrantJSONLocked(*grant);
    ReplyJSON(c.res, 200, out);
  }

  void uploads() {
    auto a = auth();
    if (!a) return;
    const std::string id = param("grant");
    const auto& held = a->second.grants;
    // A grant of another supplier gets the same 404 as one that does not exist.
    if (std::find(held.begin(), held.end(), id) == held.end()) {
      return ReplyError(c.res, 404, "grant_not_found", "pozvánka neexistuje nebo patří jinému dodavateli");
    }
    const std::string cursor = c.req.get_param_value("cursor");
    size_t from = 0;
    if (!cursor.empty()) {
      // A cursor is "c" and an index into the grant's uploads, so "c50" starts at the 51st.
      // Without the leading c it is refused with 400.
      auto v = cursor[0] == 'c' ? ParseInt64(cursor.substr(1)) : std::nullopt;
      if (!v) return ReplyError(c.res, 400, "invalid_cursor", "neplatný kurzor");
      from = static_cast<size_t>(*v);
    }
    // At least 1, because with a page size of 0 the next cursor would equal the current one and a
    // client would never finish.
    const size_t size = static_cast<size_t>(std::max(1, m.opts.supplier_page_size));
    std::lock_guard lk(m.mu);
    const auto& all = m.grant_uploads[id];
    json list = json::array();
    for (size_t i = from; i < all.size() && i < from + size; i++) {
      const GrantUpload& u = all[i];
      list.push_back({{"id", u.id},
                      {"name", u.name},
                      {"size", u.size},
                      {"sha256", u.sha256},
                      {"status", u.status},
                      {"uploaded_at", RFC3339(u.uploaded_at)}});
    }
    // With 5 uploads and a page size of 2 the cursors are "c2", "c4" and then null, as 4 + 2 is
    // not below 5.
    json next = from + size < all.size() ? json("c" + std::to_string(from + size)) : json(nullptr);
    ReplyJSON(c.res, 200, {{"uploads", list}, {"next_cursor", next}});
  }
};

}  // namespace

void AddSupplierRoutes(Router& r) {
  r.Add("POST", "/api/v1/supplier/redeem", [](Endpoint& e) { Supplier{e}.redeem(); });
  r.Add("GET", "/api/v1/supplier/grants/{grant}/uploads", [](Endpoint& e) { Supplier{e}.uploads(); });
}

std::string Server::AddInvite(Invite inv) {
  std::lock_guard lk(impl_->mu);
  if (inv.code.empty()) {
    // The test for a free code and the insert below happen under one lock, so two calls cannot
    // settle on the same code.
    do {
      inv.code = newCode(inv.dev);
    } while (impl_->invites.contains(inv.code));
  }
  // redeem() looks codes up in capitals, so a code given by the caller has to be stored that way
  // too. Adding a code that exists replaces its invite.
  inv.code = upper(inv.code);
  impl_->invites[inv.code] = inv;
  return inv.code;
}

}  // namespace kms::devserver
