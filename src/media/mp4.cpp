/*
 * Pulls the video fields of a metadata record out of an MP4/QuickTime file. readMP4 drives it:
 * findMoov hops from one top-level box header to the next through the ReaderAt until it can load
 * the movie box body, and fillMoov then picks values out of that buffer. boxes splits one level of
 * nesting at a time, and its results are views into the buffer, which has to outlive them. Numbers
 * are big-endian; be32, be64 and fourcc check no bounds, so their callers test sizes first.
 */
#include "media/mp4.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include <fmt/format.h>

namespace kms::media {
namespace {

uint32_t be32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | uint32_t(b[off + 3]);
}

uint64_t be64(std::span<const uint8_t> b, size_t off) { return (uint64_t(be32(b, off)) << 32) | be32(b, off + 4); }

std::string fourcc(std::span<const uint8_t> b, size_t off) {
  return std::string(reinterpret_cast<const char*>(b.data() + off), 4);
}

const box* first(const std::vector<box>& bs, std::string_view typ) {
  for (const auto& b : bs)
    if (b.typ == typ) return &b;
  return nullptr;
}

// Reads exactly buf.size() bytes; false when the data ends first.
Result<bool> readFull(ReaderAt& r, std::span<uint8_t> buf, uint64_t off) {
  size_t n = TRY(r.ReadAt(buf, off));
  return n == buf.size();
}

// Seconds between 1904-01-01 (the movie header's epoch) and 1970-01-01.
constexpr uint64_t kMacEpochOffset = 2082844800;
// 1990-01-01T00:00:00Z and 10000-01-01T00:00:00Z in Unix seconds: creation
// times outside this range are unset or garbage and cannot be written as RFC 3339.
constexpr int64_t kUnix1990 = 631152000;
constexpr int64_t kUnix10000 = 253402300800;

// from_chars takes no leading plus, so one is dropped here, and the whole text must be consumed:
// "+014.4213" gives 14.4213, "12abc" gives nothing. "inf" and "nan" do parse, so parseISO6709 has
// to filter them out.
std::optional<double> parseNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<size_t> MemReaderAt::ReadAt(std::span<uint8_t> buf, uint64_t off) {
  if (off >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - off);
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

std::vector<box> boxes(std::span<const uint8_t> data) {
  std::vector<box> out;
  size_t pos = 0;
  // pos cannot pass the end, because a box larger than what remains ends the loop; this unsigned
  // subtraction therefore does not wrap.
  while (data.size() - pos >= 8) {
    uint64_t size = be32(data, pos);
    std::string typ = fourcc(data, pos + 4);
    size_t hdr = 8;
    size_t remain = data.size() - pos;
    // A size of 1 means the real size follows the type as 64 bits, which makes the header 16
    // bytes; a size of 0 means the box runs to the end of the range.
    if (size == 1) {
      if (remain < 16) break;
      size = be64(data, pos + 8);
      hdr = 16;
    } else if (size == 0) {
      size = remain;
    }
    // The size includes the header, so a smaller one is malformed. Refusing it also guarantees
    // that pos advances by at least eight bytes a round. Boxes collected before the bad one are
    // still returned.
    if (size < hdr || size > remain) break;
    out.push_back({std::move(typ), data.subspan(pos + hdr, size - hdr)});
    pos += size;
  }
  return out;
}

std::vector<box> child(std::span<const uint8_t> data, std::string_view typ) {
  for (const auto& b : boxes(data))
    if (b.typ == typ) return boxes(b.body);
  return {};
}

Result<std::vector<uint8_t>> findMoov(ReaderAt& r, std::string& brand) {
  uint64_t fileSize = TRY(r.Size());
  uint64_t off = 0;
  for (;;) {
    uint8_t hdr[16];
    if (!TRY(readFull(r, std::span(hdr, 8), off))) return Fail(Error(std::string(ErrNoMoov)));
    uint64_t size = be32(hdr, 0);
    std::string typ = fourcc(hdr, 4);
    uint64_t hlen = 8;
    if (size == 1) {
      if (!TRY(readFull(r, std::span(hdr + 8, 8), off + 8))) return Fail(Error(std::string(ErrNoMoov)));
      size = be64(hdr, 8);
      hlen = 16;
    }
    // A zero size stretches the box to the end of the file, so no movie box can come after it.
    if (size == 0 && typ != "moov") return Fail(Error(std::string(ErrNoMoov)));
    if (typ == "ftyp") {
      uint8_t b[4];
      size_t n = TRY(r.ReadAt(std::span(b, 4), off + hlen));
      brand = n == 4 ? std::string(reinterpret_cast<const char*>(b), 4) : std::string();
    }
    if (typ == "moov") {
      uint64_t body;
      if (size == 0) {
        body = fileSize > off + hlen ? fileSize - off - hlen : 0;
      } else {
        if (size < hlen) return Fail(Error(std::string(ErrBadMP4)));
        body = size - hlen;
      }
      // Tested before the buffer is allocated, since the size is whatever the file claims.
      if (body > MaxMoovBody) return Fail(Errorf("hlavička moov má {} B", body));
      // A movie box that claims more than the file holds is cut off: the
      // structure is broken, and a partial box would give wrong values.
      if (off + hlen > fileSize || body > fileSize - off - hlen) return Fail(Error(std::string(ErrBadMP4)));
      std::vector<uint8_t> out(body);
      if (!TRY(readFull(r, out, off + hlen))) return Fail(Error(std::string(ErrBadMP4)));
      return out;
    }
    if (size < hlen) return Fail(Error(std::string(ErrBadMP4)));
    // A wrapped sum would send the walk back to an earlier offset, where it could circle without
    // end.
    if (size > std::numeric_limits<uint64_t>::max() - off) return Fail(Error(std::string(ErrNoMoov)));
    off += size;
  }
}

void fillMoov(Meta& m, std::span<const uint8_t> moov) {
  auto top = boxes(moov);

  if (const box* mvhd = first(top, "mvhd"); mvhd && mvhd->body.size() >= 20) {
    auto b = mvhd->body;
    uint64_t created, scale, dur;
    // Version 1 stores 64-bit times, which moves the time scale from byte 12 to 20 and the
    // duration from byte 16 to 24.
    if (b[0] == 1 && b.size() >= 32) {
      created = be64(b, 4);
      scale = be32(b, 20);
      dur = be64(b, 24);
    } else {
      created = be32(b, 4);
      scale = be32(b, 12);
      dur = be32(b, 16);
    }
    // Both bounds are shifted to the 1904 epoch, so the subtraction below cannot go negative. For
    // example, 3797417002 becomes Unix time 1714572202, which is 2024-05-01T14:03:22Z.
    if (created != 0 && created >= kMacEpochOffset + kUnix1990 && created < kMacEpochOffset + kUnix10000) {
      m.taken_at = Time::Unix(static_cast<int64_t>(created - kMacEpochOffset));
    }
    // All ones, in either width, marks an unknown duration. A scale of 600 units per second and a
    // duration of 7530 give 12.55 s.
    if (scale != 0 && dur != 0 && dur != 0xFFFFFFFFull && dur != 0xFFFFFFFFFFFFFFFFull) {
      m.duration_s = round(double(dur) / double(scale), 3);
    }
  }

  for (const auto& trak : top) {
    if (trak.typ != "trak") continue;
    auto tb = boxes(trak.body);
    const box* mdia = first(tb, "mdia");
    if (!mdia) continue;
    auto mb = boxes(mdia->body);
    const box* hdlr = first(mb, "hdlr");
    if (!hdlr || hdlr->body.size() < 12 || fourcc(hdlr->body, 8) != "vide") continue;

    if (const box* tkhd = first(tb, "tkhd"); tkhd && tkhd->body.size() >= 84) {
      // Width and height close the track header, and the longer times of version 1 push them 12
      // bytes further. They are 16.16 fixed point, so the shift keeps the whole pixels: 0x07800000
      // gives 1920.
      size_t off = tkhd->body[0] == 1 ? 88 : 76;
      if (tkhd->body.size() >= off + 8) {
        m.width = static_cast<int>(be32(tkhd->body, off) >> 16);
        m.height = static_cast<int>(be32(tkhd->body, off + 4) >> 16);
      }
    }

    const box* minf = first(mb, "minf");
    // Without a minf box the empty span gives an empty list, and the lookups in stbl then find
    // nothing.
    auto stbl = child(minf ? minf->body : std::span<const uint8_t>(), "stbl");
    if (const box* stsd = first(stbl, "stsd"); stsd && stsd->body.size() >= 16) {
      m.codec = fourcc(stsd->body, 12);
    }

    uint64_t scale = 0, dur = 0;
    if (const box* mdhd = first(mb, "mdhd"); mdhd && mdhd->body.size() >= 20) {
      auto b = mdhd->body;
      if (b[0] == 1 && b.size() >= 32) {
        scale = be32(b, 20);
        dur = be64(b, 24);
      } else {
        scale = be32(b, 12);
        dur = be32(b, 16);
      }
    }
    if (const box* stts = first(stbl, "stts"); stts && stts->body.size() >= 8 && scale != 0 && dur != 0) {
      auto b = stts->body;
      uint64_t count = be32(b, 4), sum = 0;
      // Each eight-byte entry is a sample count and a duration per sample; adding the counts gives
      // the number of frames. The size test stops a count larger than the box. With 300 frames,
      // scale 30000 and duration 300300, that is 300 / 10.01 s, or 29.97.
      for (uint64_t i = 0; i < count && 8 + 8 * i + 8 <= b.size(); ++i) sum += be32(b, 8 + 8 * i);
      if (sum > 0) m.frame_rate = round(double(sum) / (double(dur) / double(scale)), 3);
    }
    // The first video track decides; later ones are not looked at.
    break;
  }

  for (const auto& b : child(moov, "udta")) {
    if (b.typ != "\xA9xyz" || b.body.size() < 5) continue;
    // The text follows four bytes of length and language code.
    std::string_view text(reinterpret_cast<const char*>(b.body.data()) + 4, b.body.size() - 4);
    if (auto loc = parseISO6709(text)) m.location = *loc;
    break;
  }
}

std::optional<Location> parseISO6709(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = std::string_view::npos;
  // A sign opens a number and also closes the one before it; '/' or NUL closes the last and ends
  // the scan. "+50.0875+014.4213+235.000/" gives three parts, each with its sign.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '+' && c != '-' && c != '/' && c != '\0') continue;
    if (start != std::string_view::npos) parts.push_back(s.substr(start, i - start));
    if (c == '/' || c == '\0') break;
    start = i;
  }
  if (parts.size() < 2) return std::nullopt;
  auto lat = parseNumber(parts[0]);
  auto lon = parseNumber(parts[1]);
  if (!lat || !lon) return std::nullopt;
  // The negated comparisons also reject NaN, which a plain "> 90" would let through. Exactly 0, 0
  // is taken as no position.
  if (!(std::fabs(*lat) <= 90) || !(std::fabs(*lon) <= 180) || (*lat == 0 && *lon == 0)) return std::nullopt;
  Location loc;
  loc.lat = round(*lat, 6);
  loc.lon = round(*lon, 6);
  loc.source = "exif";
  if (parts.size() >= 3) {
    if (auto alt = parseNumber(parts[2]); alt && std::isfinite(*alt)) loc.alt_m = round(*alt, 1);
  }
  return loc;
}

void readMP4(ReaderAt& r, Meta& m) {
  m.reader = "mp4";
  std::string brand;
  try {
    auto moov = findMoov(r, brand);
    // Set before the result is examined, so a failed walk still reports the format that the brand
    // indicates.
    m.format = brand == "qt  " ? "mov" : "mp4";
    if (!moov) {
      m.error = moov.error().Text();
      return;
    }
    fillMoov(m, *moov);
  } catch (const std::exception& e) {
    m.format = brand == "qt  " ? "mov" : "mp4";
    m.error = fmt::format("mp4: {}", e.what());
  }
}

}  // namespace kms::media
