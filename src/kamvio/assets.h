// Asset downloads of the Kamvio API: the stream of one stored file (Content,
// opened by Client::Open with resumption from an offset), the files of a list
// of photos to download (RemoteFile, Files), and the MIME helpers behind
// derivative file names and thumbnails.
//
// Plain values and pure functions; the system's MIME table is read once, on
// first use, under a once-flag, so every function here may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kamvio/workspace.h"
#include "net/http.h"

namespace kms::kamvio {

// An asset the server keeps only as a stream (a video without its original):
// the 409 answer "video_stream_no_original" of Open, and a file whose listing
// says it cannot be downloaded.
extern const Error ErrNoOriginal;

// An asset download in progress. The caller reads Body and must close it
// (closing also happens when Content goes).
struct Content {
  std::unique_ptr<net::Body> Body;
  int64_t Offset = 0;  // file offset where Body begins: 0, or the requested offset when the server resumed
  int64_t Total = -1;  // size of the whole file; -1 when the server did not say
  std::string ETag;    // the file's entity tag without quotes and weak marker; empty when none
};

// One downloadable asset of a photo.
struct RemoteFile {
  std::string ID;       // the asset id
  std::string PhotoID;  //
  std::string Name;     // the file name to save under
  std::string Role;     // the asset's role ("source", "thumb_standard", ...)
  std::string Kind;     // the photo's kind
  std::string Mime;     // the asset's MIME type
  std::optional<int64_t> Size;
  std::optional<std::string> SHA256;  // as the server sent it
  bool Downloadable = false;
  std::string Reason;           // why not downloadable; empty when the server gave none
  Time CreatedAt;               // the photo's
  std::string CollectionTitle;  // the collection it was listed under, or "Mimo kolekce"
};

// The title of the photos that are in no collection.
inline constexpr const char* kUnassignedTitle = "Mimo kolekce";

// The files of `photos` in order: of each photo's current version the first
// asset whose role is exactly `role` ("" is "source"); photos without one are
// left out. A "source" file keeps the photo's name, any other role gets the
// derivative name. Sends nothing.
std::vector<RemoteFile> Files(const std::vector<Photo>& photos, std::string_view role,
                              std::string_view collectionTitle);

// "IMG_0001.CR3" with role "thumb_standard" and type "image/jpeg" gives
// "IMG_0001.thumb_standard.jpg": the name without its extension, ".", the
// role and the extension of the MIME type (see ExtensionForType), or the
// name's own extension when the type has none.
std::string derivativeName(std::string_view name, std::string_view role, std::string_view mime);

// The extension (with its dot) for a MIME type; parameters after ";" are
// ignored and case does not matter. image/jpeg ".jpg", image/png ".png",
// image/webp ".webp", image/avif ".avif", video/mp4 ".mp4"; any other type
// the first, in sorted order, of the extensions the system's table
// (/etc/mime.types) lists for it; empty when it lists none.
std::string ExtensionForType(std::string_view mime);

// The image type that the image pattern matching of the WHATWG MIME
// Sniffing standard finds in the first bytes of `data` ("image/png",
// "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/x-icon"), or
// empty when they match none. No other rule of the standard's algorithm can
// match bytes that one of these patterns matches, so an empty answer is
// exactly the case where the full algorithm gives a type outside "image/".
std::string SniffImageType(std::string_view data);

// The helpers of Open, exposed for tests.
struct ContentRange {
  int64_t First = 0;
  int64_t Total = -1;  // -1 for "*"
};
// "bytes FIRST-LAST/TOTAL" (white space around it trimmed; TOTAL may be
// "*"); the last byte is not checked. nullopt when it does not parse.
std::optional<ContentRange> parseContentRange(std::string_view v);
// An entity tag without white space around it, a leading "W/" and, when the
// rest is a valid double-quoted string, its quotes.
std::string unquote(std::string_view tag);

}  // namespace kms::kamvio
