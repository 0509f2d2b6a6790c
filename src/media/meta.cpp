/*
 * Reads the capture data of one photo or video into a Meta, converts Meta and Location to and from
 * JSON, and renders a Meta as one line of text. ReadMeta opens the file, hands it to the video or
 * the photo reader and then stamps the version and the time taken; a failed open ends up as text
 * in the error field, so the caller gets a Meta either way. Decoding reports failure as a Status,
 * which the from_json hooks turn into an exception.
 */
#include "media/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "media/mp4.h"
#include "media/photo.h"

namespace kms::media {
namespace {

// A ReaderAt over an open file descriptor, which it closes.
class FileReaderAt : public ReaderAt {
 public:
  // Takes over fd: the caller must not close it. The path serves only for error texts.
  FileReaderAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReaderAt() override { ::close(fd_); }
  // A copy would close the same descriptor a second time, perhaps after the number had been
  // reused.
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  // Reads until buf is full or the file ends, so a count below buf.size() means end of file, not
  // an error. pread leaves the file position alone, which makes each call independent of the
  // others.
  Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    uint64_t size = TRY(Size());
    // Asking for the size first also refuses directories, and the comparison below keeps off small
    // enough for the cast to off_t.
    if (off >= size) return size_t{0};
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        // A signal interrupted the read before any byte came; try the same range again.
        if (errno == EINTR) continue;
        return Fail(PathError("read", path_, errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return Fail(PathError("read", path_, EISDIR));
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  int fd_;
  std::string path_;
};

// Reads an optional RFC 3339 member.
Status getOptTime(const Json& j, const char* key, std::optional<Time>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  Time t;
  // Parsed into a local, so out stays empty when the text is not a valid time.
  TRY(GetTime(j, key, t));
  out = t;
  return OK();
}

// Keeps 0 apart from nothing: an altitude of 0 is a value, while an absent or null key leaves out
// empty.
Status getOptDouble(const Json& j, const char* key, std::optional<double>& out) {
  out.reset();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  double v = 0;
  TRY(GetDouble(j, key, v));
  out = v;
  return OK();
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void to_json(Json& j, const Location& l) {
  j = Json::object();
  // Both coordinates are written even when 0, which is a real place on the equator or the prime
  // meridian.
  j["lat"] = JsonNumber(l.lat);
  j["lon"] = JsonNumber(l.lon);
  if (l.alt_m) j["alt_m"] = JsonNumber(*l.alt_m);
  if (l.accuracy_m) j["accuracy_m"] = JsonNumber(*l.accuracy_m);
  if (l.taken_at) j["taken_at"] = TimeJson(*l.taken_at);
  j["source"] = l.source;
}

void to_json(Json& j, const Meta& m) {
  // Keys here and in FromJson must stay in step; one added on this side only would be lost on
  // reading back.
  j = Json::object();
  j["v"] = m.version;
  j["reader"] = m.reader;
  PutOmit(j, "format", m.format);
  if (m.taken_at) j["taken_at"] = TimeJson(*m.taken_at);
  PutOmit(j, "taken_at_local", m.taken_at_local);
  PutOmit(j, "make", m.make);
  PutOmit(j, "model", m.model);
  PutOmit(j, "serial", m.serial);
  PutOmit(j, "lens", m.lens);
  PutOmit(j, "width", m.width);
  PutOmit(j, "height", m.height);
  PutOmit(j, "orientation", m.orientation);
  PutOmit(j, "exposure_time", m.exposure_time);
  PutOmit(j, "f_number", m.f_number);
  PutOmit(j, "iso", m.iso);
  PutOmit(j, "focal_length_mm", m.focal_length_mm);
  PutOmit(j, "duration_s", m.duration_s);
  PutOmit(j, "frame_rate", m.frame_rate);
  PutOmit(j, "codec", m.codec);
  if (m.location) j["location"] = *m.location;
  j["read_ms"] = m.read_ms;
  PutOmit(j, "error", m.error);
}

Status FromJson(const Json& j, Location& out) {
  out = Location{};
  if (!j.is_object()) return Fail(Error("poloha není objekt JSON"));
  TRY(GetDouble(j, "lat", out.lat));
  TRY(GetDouble(j, "lon", out.lon));
  TRY(getOptDouble(j, "alt_m", out.alt_m));
  TRY(getOptDouble(j, "accuracy_m", out.accuracy_m));
  TRY(getOptTime(j, "taken_at", out.taken_at));
  TRY(GetString(j, "source", out.source));
  return OK();
}

Status FromJson(const Json& j, Meta& out) {
  // Starts from defaults, so nothing of an earlier record survives. Decoding stops at the first
  // failure and leaves out partly filled; do not use it then.
  out = Meta{};
  if (!j.is_object()) return Fail(Error("metadata nejsou objekt JSON"));
  TRY(GetInt(j, "v", out.version));
  TRY(GetString(j, "reader", out.reader));
  TRY(GetString(j, "format", out.format));
  TRY(getOptTime(j, "taken_at", out.taken_at));
  TRY(GetString(j, "taken_at_local", out.taken_at_local));
  TRY(GetString(j, "make", out.make));
  TRY(GetString(j, "model", out.model));
  TRY(GetString(j, "serial", out.serial));
  TRY(GetString(j, "lens", out.lens));
  TRY(GetInt(j, "width", out.width));
  TRY(GetInt(j, "height", out.height));
  TRY(GetInt(j, "orientation", out.orientation));
  TRY(GetString(j, "exposure_time", out.exposure_time));
  TRY(GetDouble(j, "f_number", out.f_number));
  TRY(GetInt(j, "iso", out.iso));
  TRY(GetDouble(j, "focal_length_mm", out.focal_length_mm));
  TRY(GetDouble(j, "duration_s", out.duration_s));
  TRY(GetDouble(j, "frame_rate", out.frame_rate));
  TRY(GetString(j, "codec", out.codec));
  if (auto it = j.find("location"); it != j.end() && !it->is_null()) {
    Location l;
    TRY(FromJson(*it, l));
    out.location = l;
  }
  TRY(GetInt(j, "read_ms", out.read_ms));
  TRY(GetString(j, "error", out.error));
  return OK();
}

// The JSON library's hook returns nothing, so a failure can only leave as an exception; 302 is the
// library's number for a wrong type.
void from_json(const Json& j, Location& l) {
  if (auto st = FromJson(j, l); !st) throw Json::type_error::create(302, st.error().Text(), &j);
}

void from_json(const Json& j, Meta& m) {
  if (auto st = FromJson(j, m); !st) throw Json::type_error::create(302, st.error().Text(), &j);
}

Meta ReadMeta(const std::string& path, std::string_view kind) {
  auto start = std::chrono::steady_clock::now();
  Meta m;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    m.error = PathError("open", path, errno).Text();
  } else {
    FileReaderAt file(fd, path);
    // Any kind other than exactly "video", even "", is read as a photo. That reader gets the path
    // instead of the open file, but the open above still reports a missing or unreadable file the
    // same way for both.
    if (kind == "video") {
      readMP4(file, m);
    } else {
      readPhoto(path, m);
    }
  }
  // Set after the readers and on the failed-open path too, so every result carries it.
  m.version = 1;
  m.read_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return m;
}

std::string Summary(const Meta& m) {
  std::vector<std::string> parts;
  // The make is left out when the model already begins with it in any letter case: "Acme" and
  // "ACME X1" give "ACME X1", while "Acme" and "X1" give "Acme X1".
  std::string camera = !m.make.empty() && !hasPrefixFold(m.model, m.make) ? m.make + " " + m.model : m.model;
  if (!camera.empty()) parts.push_back(camera);
  if (m.taken_at) {
    auto c = m.taken_at->ToCivil();
    int off = m.taken_at->Offset();
    // The sign is printed separately because the hours alone can lose it: -1800 seconds has 0
    // hours and 30 minutes and must show as "-00:30".
    int aoff = std::abs(off);
    parts.push_back(fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second, off < 0 ? '-' : '+', aoff / 3600, aoff / 60 % 60));
  } else if (!m.taken_at_local.empty()) {
    parts.push_back(m.taken_at_local);
  }
  if (m.width > 0 && m.height > 0) parts.push_back(fmt::format("{}×{}", m.width, m.height));
  if (m.duration_s > 0) parts.push_back(fmt::format("{:.1f} s", m.duration_s));
  if (!m.error.empty()) parts.push_back("chyba čtení: " + m.error);
  if (parts.empty()) return "bez metadat";
  return Join(parts, " · ");
}

// No record gives "", unlike a record with nothing to show, which gives "bez metadat".
std::string Summary(const std::optional<Meta>& m) { return m ? Summary(*m) : std::string(); }

double round(double v, int decimals) {
  // NaN and infinity become 0, and so does negative zero.
  if (v == 0 || !std::isfinite(v)) return 0;
  double p = std::pow(10.0, decimals);
  // Halves go away from zero. With 2 decimals, 2.346 becomes 234.6, then 235, then 2.35.
  return std::round(v * p) / p;
}

std::string clean(std::string_view s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.size() > 120) {
    // The limit counts bytes, not characters. If a two-byte character fills bytes 119 and 120,
    // s[120] is a continuation byte, n drops to 119 and the whole character is left out.
    size_t n = 120;
    // Step back over continuation bytes so that a character is never cut in two.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s = s.substr(0, n);
  }
  return std::string(s);
}

}  // namespace kms::media
