// The supplier endpoints: redeeming an invite and the uploads of a grant;
// and the JSON form of their records.
#include "kamvio/supplier.h"

#include "base/strings.h"
#include "kamvio/client.h"

namespace kms::kamvio {

namespace {

// Redeems an invite for a key and a grant, and lists the files uploaded under a grant one page at
// a time. Both requests go through Do, whose decoder lambda resets its target and fills it with
// the FromJson functions here; the grant inside a Redeemed is read and written by the Grant
// functions of the workspace records. The grant's id is what SupplierUploads takes to build its
// path.
Status requireObject(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("čekal jsem objekt JSON, přišlo {}", j.type_name()));
  return OK();
}

}  // namespace

Json ToJson(const Redeemed& r) {
  Json j = Json::object();
  PutOmit(j, "key", r.Key);
  j["supplier"] = Json{{"email", r.Supplier.Email}, {"name", r.Supplier.Name}};
  j["grant"] = ToJson(r.Grant);
  return j;
}

Status FromJson(const Json& j, Redeemed& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "key", r.Key));
  // A null supplier has to be skipped here because requireObject would refuse it.
  if (auto it = j.find("supplier"); it != j.end() && !it->is_null()) {
    TRY(requireObject(*it));
    TRY(GetString(*it, "email", r.Supplier.Email));
    TRY(GetString(*it, "name", r.Supplier.Name));
  }
  // No null test is needed: the Grant reader itself accepts null and leaves r.Grant as it was.
  if (auto it = j.find("grant"); it != j.end()) TRY(FromJson(*it, r.Grant));
  return OK();
}

Json ToJson(const SupplierUpload& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["size"] = r.Size;
  j["sha256"] = r.SHA256;
  j["status"] = r.Status;
  j["uploaded_at"] = TimeJson(r.UploadedAt);
  return j;
}

Status FromJson(const Json& j, SupplierUpload& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "name", r.Name));
  TRY(GetInt(j, "size", r.Size));
  TRY(GetString(j, "sha256", r.SHA256));
  TRY(GetString(j, "status", r.Status));
  return GetTime(j, "uploaded_at", r.UploadedAt);
}

// The code is sent exactly as given, so normalizing user input is up to ParseInvite before this
// call. An answer of JSON null yields an empty Redeemed, not an error.
Result<Redeemed> Client::Redeem(const Context& ctx, std::string_view code, std::string_view device) const {
  Json body = Json::object();
  body["code"] = std::string(code);
  body["device"] = std::string(device);
  Redeemed out;
  TRY(Do(ctx, "POST", "/api/v1/supplier/redeem", body, [&](const Json& j) {
    out = {};
    return FromJson(j, out);
  }));
  return out;
}

// Fetches a single page. An empty cursor asks for the first one; to go on, the caller passes the
// returned Next as the cursor until Next comes back empty.
Result<SupplierPage> Client::SupplierUploads(const Context& ctx, std::string_view grantID,
                                             std::string_view cursor) const {
  std::string path = "/api/v1/supplier/grants/" + net::PathEscape(grantID) + "/uploads";
  if (!cursor.empty()) {
    net::Values q;
    q.Set("cursor", std::string(cursor));
    path += "?" + q.Encode();
  }
  SupplierPage page;
  TRY(Do(ctx, "GET", path, Json(), [&](const Json& j) -> Status {
    page = {};
    TRY(requireObject(j));
    // A missing or null list counts as an empty page, but one unreadable entry fails the whole
    // page.
    if (auto it = j.find("uploads"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Fail(Error("pole \"uploads\" musí být seznam"));
      for (const auto& e : *it) {
        SupplierUpload u;
        TRY(FromJson(e, u));
        page.Uploads.push_back(std::move(u));
      }
    }
    return GetString(j, "next_cursor", page.Next);
  }));
  return page;
}

}  // namespace kms::kamvio
