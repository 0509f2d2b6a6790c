// Accepted media formats and classification by file name.
//
// One fixed table maps a lower-case file extension to a media kind, a format
// group and a MIME content type. Classification looks at the name only; no
// file is opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kms::media {

// The media kind of a file: "photo" or "video".
using Kind = std::string;
inline const Kind KindPhoto = "photo";
inline const Kind KindVideo = "video";

// The format group, used for ordering and display: "photo", "heif", "raw",
// "video". HEIF and raw files are of kind "photo"; only the group differs.
using Group = std::string;
inline const Group GroupPhoto = "photo";
inline const Group GroupHEIF = "heif";
inline const Group GroupRaw = "raw";
inline const Group GroupVideo = "video";

// The rank of a group: photo 0, heif 1, raw 2, video 3; an unknown group ranks last (4).
int GroupRank(std::string_view group);

// One row of the table as the page sees it.
struct Format {
  std::string ext;  // without the leading dot, e.g. "jpg"
  Kind kind;
  Group group;
  std::string content_type;
};
void to_json(Json& j, const Format& f);
void from_json(const Json& j, Format& f);

struct Classification {
  Kind kind;                 // "" when the file is not accepted
  std::string content_type;  // "" when the file is not accepted
};

// Classifies a path by its extension (the text from the last dot of the last
// path element, either separator "/" or "\\"), case-insensitively. A path
// whose last element has no dot, or ends in a bare dot, is not accepted.
Classification Classify(std::string_view path);

// The extension of a path as Classify sees it, dot included and not yet
// lower-cased ("" when there is none).
std::string_view Ext(std::string_view path);

// Whether a file or folder name met while walking a folder is passed over:
// names beginning with "." and, in any letter case, "thumbs.db" and "desktop.ini".
bool Skip(std::string_view name);

// The filter for a file-open dialog: "*.3fr;*.3gp;..." with all 53
// extensions in byte order.
std::string Patterns();

// The whole table, by group rank and then by extension in byte order.
std::vector<Format> Formats();

// Lower-cases a name the way Unicode lower-casing does wherever the result
// can be ASCII: A-Z, U+0130 (to "i") and U+212A KELVIN SIGN (to "k"). Other
// characters are kept as they are; their lower-case forms are never ASCII, so
// comparisons against ASCII names give the same answer as full lower-casing.
std::string LowerForMatch(std::string_view s);

}  // namespace kms::media
