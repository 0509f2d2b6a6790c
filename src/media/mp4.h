// The ISO base media file format (MP4/QuickTime) box walker behind the video
// side of ReadMeta. Only the top-level box headers and the movie box itself
// are read, never the media data; the movie box is capped at 64 MiB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/meta.h"

namespace kms::media {

// Random access to the bytes of a file.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at `off`; fewer only at the end of the data.
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) = 0;
  // The total size in bytes.
  virtual Result<uint64_t> Size() = 0;
};

// A ReaderAt over bytes in memory (not copied).
class MemReaderAt : public ReaderAt {
 public:
  explicit MemReaderAt(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t off) override;
  Result<uint64_t> Size() override { return data_.size(); }

 private:
  std::span<const uint8_t> data_;
};

// The largest movie box body that is read.
inline constexpr uint64_t MaxMoovBody = 64ull << 20;

// The failure texts of the walker.
inline constexpr std::string_view ErrNoMoov = "soubor nemá hlavičku moov";
inline constexpr std::string_view ErrBadMP4 = "poškozená struktura MP4";

// One box inside a byte range: its four-character type and the bytes after its header.
struct box {
  std::string typ;
  std::span<const uint8_t> body;
};

// Splits a byte range into boxes, stopping at the first that does not fit.
std::vector<box> boxes(std::span<const uint8_t> data);
// The boxes inside the body of the first box of type `typ` in `data`; empty when there is none.
std::vector<box> child(std::span<const uint8_t> data, std::string_view typ);

// Walks the top-level boxes and returns the movie box body. `brand` receives
// the file type box's major brand (also when the walk fails).
Result<std::vector<uint8_t>> findMoov(ReaderAt& r, std::string& brand);

// Fills duration, creation time, the video track's size, codec and frame rate,
// and the position from a movie box body. Malformed inner boxes are passed over.
void fillMoov(Meta& m, std::span<const uint8_t> moov);

// Parses an ISO 6709 position such as "+50.0875+014.4213+235.000/".
std::optional<Location> parseISO6709(std::string_view s);

// The video reader: format, and either the movie box's fields or `error`.
void readMP4(ReaderAt& r, Meta& m);

}  // namespace kms::media
