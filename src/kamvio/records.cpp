// JSON form of the upload endpoints' records.
#include "kamvio/client.h"

namespace kms::kamvio {
namespace {

// Maps the upload endpoints' records to and from JSON, with a ToJson and a FromJson per record
// that must agree on the key names. Writing drops empty optional fields through PutOmit. Reading
// takes a JSON null as success without touching the record, refuses any other non-object through
// requireObject, then goes field by field and stops at the first error, with the earlier fields
// already set. A caller that wants no leftovers therefore passes a fresh record.
Status requireObject(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("čekal jsem objekt JSON, přišlo {}", j.type_name()));
  return OK();
}

}  // namespace

Json ToJson(const FileRef& r) { return Json{{"sha256", r.SHA256}, {"size", r.Size}}; }

// The three ids go through PutOmit, so an empty one leaves its key out, while the fields that
// describe the file are written even when empty.
Json ToJson(const CreateRequest& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  j["size"] = r.Size;
  j["sha256"] = r.SHA256;
  j["media_type"] = r.MediaType;
  j["content_type"] = r.ContentType;
  PutOmit(j, "project_id", r.ProjectID);
  PutOmit(j, "collection_id", r.CollectionID);
  PutOmit(j, "announced_upload_id", r.AnnouncedUploadID);
  return j;
}

Json ToJson(const Upload& r) {
  Json j = Json::object();
  j["upload_id"] = r.ID;
  j["target"] = r.Target;
  j["tus_url"] = r.TusURL;
  j["expires_at"] = TimeJson(r.ExpiresAt);
  j["chunk_size"] = r.ChunkSize;
  return j;
}

Json ToJson(const CompleteResult& r) {
  Json j = Json::object();
  j["status"] = r.Status;
  PutOmit(j, "media_id", r.MediaID);
  PutOmit(j, "photo_id", r.PhotoID);
  return j;
}

Json ToJson(const AnnounceFile& r) {
  Json j = Json::object();
  j["ref"] = r.Ref;
  j["name"] = r.Name;
  j["size"] = r.Size;
  j["modified_at"] = TimeJson(r.ModifiedAt);
  j["media_type"] = r.MediaType;
  j["content_type"] = r.ContentType;
  PutOmit(j, "sha256", r.SHA256);
  PutOmit(j, "project_id", r.ProjectID);
  PutOmit(j, "collection_id", r.CollectionID);
  // A null Metadata leaves the key out; an empty object is not null and is written as it stands.
  if (!r.Metadata.is_null()) j["metadata"] = r.Metadata;
  return j;
}

// Besides upload_id the hash and the metadata are both optional, so an update can carry either one
// alone.
Json ToJson(const AnnounceUpdate& r) {
  Json j = Json::object();
  j["upload_id"] = r.UploadID;
  PutOmit(j, "sha256", r.SHA256);
  if (!r.Metadata.is_null()) j["metadata"] = r.Metadata;
  return j;
}

// Writes all five keys, empty strings included, unlike the records that use PutOmit.
Json ToJson(const AnnounceResult& r) {
  return Json{
      {"ref", r.Ref}, {"upload_id", r.UploadID}, {"status", r.Status}, {"error", r.Error}, {"message", r.Message}};
}

Json ToJson(const Me& r) { return Json{{"user", r.User}}; }

Json ToJson(const ServerInfo& r) { return Json{{"version", r.Version}, {"rev", r.Rev}}; }

Status FromJson(const Json& j, FileRef& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "sha256", r.SHA256));
  return GetInt(j, "size", r.Size);
}

Status FromJson(const Json& j, CreateRequest& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "name", r.Name));
  TRY(GetInt(j, "size", r.Size));
  TRY(GetString(j, "sha256", r.SHA256));
  TRY(GetString(j, "media_type", r.MediaType));
  TRY(GetString(j, "content_type", r.ContentType));
  TRY(GetString(j, "project_id", r.ProjectID));
  TRY(GetString(j, "collection_id", r.CollectionID));
  return GetString(j, "announced_upload_id", r.AnnouncedUploadID);
}

// Reads the fields without judging them: an empty upload_id or an unknown target passes here, and
// Client::CreateUpload refuses it afterwards.
Status FromJson(const Json& j, Upload& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "upload_id", r.ID));
  TRY(GetString(j, "target", r.Target));
  TRY(GetString(j, "tus_url", r.TusURL));
  TRY(GetTime(j, "expires_at", r.ExpiresAt));
  return GetInt(j, "chunk_size", r.ChunkSize);
}

Status FromJson(const Json& j, CompleteResult& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "status", r.Status));
  TRY(GetString(j, "media_id", r.MediaID));
  return GetString(j, "photo_id", r.PhotoID);
}

Status FromJson(const Json& j, AnnounceFile& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "ref", r.Ref));
  TRY(GetString(j, "name", r.Name));
  TRY(GetInt(j, "size", r.Size));
  TRY(GetTime(j, "modified_at", r.ModifiedAt));
  TRY(GetString(j, "media_type", r.MediaType));
  TRY(GetString(j, "content_type", r.ContentType));
  TRY(GetString(j, "sha256", r.SHA256));
  TRY(GetString(j, "project_id", r.ProjectID));
  TRY(GetString(j, "collection_id", r.CollectionID));
  // The value is copied whatever its JSON type. An explicit null overwrites Metadata with null,
  // while an absent key keeps what r held before.
  if (auto it = j.find("metadata"); it != j.end()) r.Metadata = *it;
  return OK();
}

Status FromJson(const Json& j, AnnounceUpdate& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "upload_id", r.UploadID));
  TRY(GetString(j, "sha256", r.SHA256));
  if (auto it = j.find("metadata"); it != j.end()) r.Metadata = *it;
  return OK();
}

// A null entry succeeds and leaves r as it was, so Client::announce, which passes a fresh record,
// keeps it as an empty result.
Status FromJson(const Json& j, AnnounceResult& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "ref", r.Ref));
  TRY(GetString(j, "upload_id", r.UploadID));
  TRY(GetString(j, "status", r.Status));
  TRY(GetString(j, "error", r.Error));
  return GetString(j, "message", r.Message);
}

Status FromJson(const Json& j, Me& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  return GetString(j, "user", r.User);
}

Status FromJson(const Json& j, ServerInfo& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "version", r.Version));
  return GetString(j, "rev", r.Rev);
}

// Takes the first non-empty text of Message, Error and Status: with an empty Message and the Error
// "too_large" the result is "too_large". It is empty when all three are.
std::string RejectText(const AnnounceResult& r) {
  if (!r.Message.empty()) return r.Message;
  if (!r.Error.empty()) return r.Error;
  return r.Status;
}

}  // namespace kms::kamvio
