/*
 * Maps file names to a media kind and MIME type through one fixed table of extensions, and lists
 * that table for display. Classify cuts the extension with Ext, folds its case with LowerForMatch
 * and searches the table, while Patterns and Formats walk the same rows, so a new row reaches all
 * three. The table is built on first use and then only read, so the functions can be called in any
 * order.
 */
#include "media/formats.h"

#include <algorithm>
#include <map>

namespace kms::media {
namespace {

// Points at the shared kind and group constants and at a string literal instead of holding copies;
// whatever a row points to must live as long as the table.
struct entry {
  const Kind* kind;
  const char* ct;
  const Group* group;
};

// Keyed by the lower-case extension with its dot. Built once, never changed.
const std::map<std::string, entry, std::less<>>& table() {
  // Keys must be lower case and start with the dot, because Classify searches with a folded
  // extension that still has its dot. A repeated key would not replace the first one: the map
  // keeps the earlier row.
  static const std::map<std::string, entry, std::less<>> t = {
      {".avif", {&KindPhoto, "image/avif", &GroupPhoto}},
      {".bmp", {&KindPhoto, "image/bmp", &GroupPhoto}},
      {".gif", {&KindPhoto, "image/gif", &GroupPhoto}},
      {".jpeg", {&KindPhoto, "image/jpeg", &GroupPhoto}},
      {".jpg", {&KindPhoto, "image/jpeg", &GroupPhoto}},
      {".jxl", {&KindPhoto, "image/jxl", &GroupPhoto}},
      {".png", {&KindPhoto, "image/png", &GroupPhoto}},
      {".psb", {&KindPhoto, "image/vnd.adobe.photoshop", &GroupPhoto}},
      {".psd", {&KindPhoto, "image/vnd.adobe.photoshop", &GroupPhoto}},
      {".tif", {&KindPhoto, "image/tiff", &GroupPhoto}},
      {".tiff", {&KindPhoto, "image/tiff", &GroupPhoto}},
      {".webp", {&KindPhoto, "image/webp", &GroupPhoto}},
      {".heic", {&KindPhoto, "image/heic", &GroupHEIF}},
      {".heif", {&KindPhoto, "image/heif", &GroupHEIF}},
      {".hif", {&KindPhoto, "image/heif", &GroupHEIF}},
      {".3fr", {&KindPhoto, "image/x-hasselblad-3fr", &GroupRaw}},
      {".arw", {&KindPhoto, "image/x-sony-arw", &GroupRaw}},
      {".cr2", {&KindPhoto, "image/x-canon-cr2", &GroupRaw}},
      {".cr3", {&KindPhoto, "image/x-canon-cr3", &GroupRaw}},
      {".crw", {&KindPhoto, "image/x-canon-crw", &GroupRaw}},
      {".dng", {&KindPhoto, "image/x-adobe-dng", &GroupRaw}},
      {".erf", {&KindPhoto, "image/x-epson-erf", &GroupRaw}},
      {".fff", {&KindPhoto, "image/x-hasselblad-fff", &GroupRaw}},
      {".gpr", {&KindPhoto, "image/x-gopro-gpr", &GroupRaw}},
      {".iiq", {&KindPhoto, "image/x-phaseone-iiq", &GroupRaw}},
      {".kdc", {&KindPhoto, "image/x-kodak-kdc", &GroupRaw}},
      {".mos", {&KindPhoto, "image/x-leaf-mos", &GroupRaw}},
      {".mrw", {&KindPhoto, "image/x-minolta-mrw", &GroupRaw}},
      {".nef", {&KindPhoto, "image/x-nikon-nef", &GroupRaw}},
      {".nrw", {&KindPhoto, "image/x-nikon-nrw", &GroupRaw}},
      {".orf", {&KindPhoto, "image/x-olympus-orf", &GroupRaw}},
      {".pef", {&KindPhoto, "image/x-pentax-pef", &GroupRaw}},
      {".raf", {&KindPhoto, "image/x-fuji-raf", &GroupRaw}},
      {".raw", {&KindPhoto, "image/x-panasonic-raw", &GroupRaw}},
      {".rw2", {&KindPhoto, "image/x-panasonic-rw2", &GroupRaw}},
      {".rwl", {&KindPhoto, "image/x-leica-rwl", &GroupRaw}},
      {".sr2", {&KindPhoto, "image/x-sony-sr2", &GroupRaw}},
      {".srf", {&KindPhoto, "image/x-sony-srf", &GroupRaw}},
      {".srw", {&KindPhoto, "image/x-samsung-srw", &GroupRaw}},
      {".x3f", {&KindPhoto, "image/x-sigma-x3f", &GroupRaw}},
      {".3gp", {&KindVideo, "video/3gpp", &GroupVideo}},
      {".avi", {&KindVideo, "video/x-msvideo", &GroupVideo}},
      {".flv", {&KindVideo, "video/x-flv", &GroupVideo}},
      {".m2ts", {&KindVideo, "video/mp2t", &GroupVideo}},
      {".m4v", {&KindVideo, "video/x-m4v", &GroupVideo}},
      {".mkv", {&KindVideo, "video/x-matroska", &GroupVideo}},
      {".mov", {&KindVideo, "video/quicktime", &GroupVideo}},
      {".mp4", {&KindVideo, "video/mp4", &GroupVideo}},
      {".mpeg", {&KindVideo, "video/mpeg", &GroupVideo}},
      {".mpg", {&KindVideo, "video/mpeg", &GroupVideo}},
      {".mts", {&KindVideo, "video/mp2t", &GroupVideo}},
      {".mxf", {&KindVideo, "application/mxf", &GroupVideo}},
      {".webm", {&KindVideo, "video/webm", &GroupVideo}},
  };
  return t;
}

}  // namespace

// Matches exactly, so "RAW" ranks 4, not 2. A new group needs its own line here, or Formats sorts
// it last.
int GroupRank(std::string_view group) {
  if (group == GroupPhoto) return 0;
  if (group == GroupHEIF) return 1;
  if (group == GroupRaw) return 2;
  if (group == GroupVideo) return 3;
  return 4;
}

void to_json(Json& j, const Format& f) {
  j = Json::object();
  j["ext"] = f.ext;
  j["kind"] = f.kind;
  j["group"] = f.group;
  j["content_type"] = f.content_type;
}

void from_json(const Json& j, Format& f) {
  // Clears old values first, so an absent key ends as "". A key that is present but not a string
  // throws.
  f = Format{};
  f.ext = j.value("ext", "");
  f.kind = j.value("kind", "");
  f.group = j.value("group", "");
  f.content_type = j.value("content_type", "");
}

std::string LowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes. The length is tested before looking ahead, so a name cut off after 0xC4 is
  // copied as it is instead of being read past its end.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out.push_back('i');  // U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out.push_back('k');  // U+212A KELVIN SIGN
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string_view Ext(std::string_view path) {
  // Here i is one past the character looked at, which lets the unsigned counter stop at 0 without
  // wrapping. The result is a view into path and is valid only as long as that text.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '.') return path.substr(i - 1);
    // A separator met before any dot ends the search: "a.b/photo" has no extension, although its
    // folder name has a dot.
    if (c == '/' || c == '\\') break;
  }
  return {};
}

Classification Classify(std::string_view path) {
  std::string_view ext = Ext(path);
  if (ext.empty()) return {};
  // A name such as "photo." arrives here as ".", passes the empty test above and is turned down
  // because no key matches.
  auto it = table().find(LowerForMatch(ext));
  if (it == table().end()) return {};
  return {*it->second.kind, it->second.ct};
}

bool Skip(std::string_view name) {
  // The empty test must come first, as front() on an empty view is undefined. Only the start of
  // the text counts, so pass a bare name: "a/.b" would not be skipped.
  if (!name.empty() && name.front() == '.') return true;
  std::string lower = LowerForMatch(name);
  return lower == "thumbs.db" || lower == "desktop.ini";
}

std::string Patterns() {
  // The table is ordered by its keys, so the patterns come out in byte order.
  std::string out;
  for (const auto& [key, e] : table()) {
    if (!out.empty()) out.push_back(';');
    out.push_back('*');
    out += key;
  }
  return out;
}

std::vector<Format> Formats() {
  std::vector<Format> out;
  out.reserve(table().size());
  for (const auto& [key, e] : table()) out.push_back({key.substr(1), *e.kind, *e.group, e.ct});
  // Map order alone would put "3fr" first. Ranking moves it behind the photo and HEIF rows, so the
  // list starts with "avif" and "3fr" follows "hif". Extensions are unique, so no two rows tie.
  std::stable_sort(out.begin(), out.end(), [](const Format& a, const Format& b) {
    int ra = GroupRank(a.group), rb = GroupRank(b.group);
    if (ra != rb) return ra < rb;
    return a.ext < b.ext;
  });
  return out;
}

}  // namespace kms::media
