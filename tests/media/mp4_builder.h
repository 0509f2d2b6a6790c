// Builds small ISO BMFF files in memory for the box walker's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kms::media::testing {

// High byte first, so 0x15c7 becomes the bytes 15 c7. The braces build the string from a list of
// chars, which keeps zero bytes in it.
inline std::string U16(uint16_t v) { return {char(v >> 8), char(v)}; }
inline std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
inline std::string U64(uint64_t v) { return U32(uint32_t(v >> 32)) + U32(uint32_t(v)); }
inline std::string Zeros(size_t n) { return std::string(n, '\0'); }

// A box with a 32-bit size.
inline std::string Box(std::string_view typ, std::string_view body) {
  // The size counts the 8 header bytes too, so `typ` must be exactly four characters for it to be
  // right.
  return U32(uint32_t(8 + body.size())) + std::string(typ) + std::string(body);
}
// A box with a 64-bit size; `size` overrides the true size when not 0.
inline std::string Box64(std::string_view typ, std::string_view body, uint64_t size = 0) {
  // A 32-bit size of 1 says that the real size follows the type, which makes the header 16 bytes:
  // a body of "abc" gives 19.
  return U32(1) + std::string(typ) + U64(size ? size : 16 + body.size()) + std::string(body);
}

inline std::string Ftyp(std::string_view brand) {
  return Box("ftyp", std::string(brand) + U32(0x200) + std::string(brand));
}

// `created` counts seconds since 1904 and fills both the creation and the modification time.
// Version 0 keeps only the low 32 bits of the times and the duration.
inline std::string Mvhd(int version, uint64_t created, uint32_t scale, uint64_t dur) {
  std::string b = std::string(1, char(version)) + Zeros(3);
  if (version == 1) {
    b += U64(created) + U64(created) + U32(scale) + U64(dur);
  } else {
    b += U32(uint32_t(created)) + U32(uint32_t(created)) + U32(scale) + U32(uint32_t(dur));
  }
  return Box("mvhd", b + Zeros(80));
}

// The body is 84 bytes in version 0 and 96 in version 1, with the width and height in the last 8.
inline std::string Tkhd(int version, uint32_t w, uint32_t h) {
  std::string b = std::string(1, char(version)) + Zeros(3);
  b += version == 1 ? Zeros(32) : Zeros(20);
  b += Zeros(52);  // reserved, layer, group, volume, reserved, matrix
  // Sizes are 16.16 fixed point, so 1920 is stored as 0x07800000.
  return Box("tkhd", b + U32(w << 16) + U32(h << 16));
}

inline std::string Mdhd(int version, uint32_t scale, uint64_t dur) {
  std::string b = std::string(1, char(version)) + Zeros(3);
  if (version == 1) {
    b += U64(0) + U64(0) + U32(scale) + U64(dur);
  } else {
    b += U32(0) + U32(0) + U32(scale) + U32(uint32_t(dur));
  }
  return Box("mdhd", b + Zeros(4));
}

inline std::string Hdlr(std::string_view handler) {
  return Box("hdlr", Zeros(8) + std::string(handler) + Zeros(12) + "Handler" + Zeros(1));
}

// One sample entry whose box type is the codec. Its 78 zero bytes have the length of a video
// entry's fixed part, also when the codec is an audio one.
inline std::string Stsd(std::string_view codec) { return Box("stsd", Zeros(4) + U32(1) + Box(codec, Zeros(78))); }

// Each pair is a run of `count` samples that last `delta` time scale units each.
inline std::string Stts(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  std::string b = Zeros(4) + U32(uint32_t(entries.size()));
  for (auto [count, delta] : entries) b += U32(count) + U32(delta);
  return Box("stts", b);
}

// Tests fill this with designated initializers, which must follow the order of declaration, so
// reordering the fields breaks them.
struct Track {
  std::string handler = "vide";
  int tkhd_version = 0;
  uint32_t width = 0, height = 0;
  std::string codec = "avc1";
  int mdhd_version = 0;
  uint32_t scale = 0;
  uint64_t duration = 0;
  std::vector<std::pair<uint32_t, uint32_t>> stts;
};

inline std::string Trak(const Track& t) {
  std::string stbl = Box("stbl", Stsd(t.codec) + Stts(t.stts));
  std::string mdia = Box("mdia", Mdhd(t.mdhd_version, t.scale, t.duration) + Hdlr(t.handler) + Box("minf", stbl));
  return Box("trak", Tkhd(t.tkhd_version, t.width, t.height) + mdia);
}

// The ©xyz user data box with an ISO 6709 text.
inline std::string Xyz(std::string_view text) {
  return Box("\xA9xyz", U16(uint16_t(text.size())) + U16(0x15c7) + std::string(text));
}

// Returns a copy. Keep it in a variable while boxes split from it are in use, since their bodies
// point into it.
inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace kms::media::testing
