/*
 * Feeds arbitrary bytes to the MP4 reader and checks the results against rules that hold for any
 * input. RunBoxesOnce passes the same bytes to readMP4, fillMoov, boxes and parseISO6709 in turn
 * and returns the text of the first broken rule. checkMeta holds the rules for a filled Meta, with
 * stricter ones for a whole file. The libFuzzer entry turns a returned text into an abort.
 */
#include "fuzz_boxes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/json.h"
#include "media/mp4.h"

namespace kms::media::fuzz {
namespace {

// `fromFile` adds the checks on reader, format and error, which apply only to the result of
// readMP4.
std::string checkMeta(const Meta& m, bool fromFile) {
  if (fromFile) {
    if (m.reader != "mp4") return "reader is " + m.reader;
    if (m.format != "mp4" && m.format != "mov") return "format is " + m.format;
    static const std::string_view known[] = {"", ErrNoMoov, ErrBadMP4};
    // Compared by prefix, because the size that follows differs from input to input.
    bool ok = m.error.rfind("hlavička moov má ", 0) == 0;
    for (auto k : known) ok = ok || m.error == k;
    if (!ok) return "unexpected error text: " + m.error;
    // A failed read must not leave values behind that a caller could take for real ones.
    if (!m.error.empty() && (m.duration_s != 0 || m.width != 0 || m.location)) return "fields filled despite an error";
  }
  for (double v : {m.duration_s, m.frame_rate})
    if (!std::isfinite(v) || v < 0) return "duration or frame rate out of range";
  if (m.width < 0 || m.height < 0) return "negative size";
  if (!m.codec.empty() && m.codec.size() != 4) return "codec is not four characters";
  if (m.taken_at && m.taken_at->ToCivil().year < 1990) return "creation time before 1990";
  if (m.location) {
    const auto& l = *m.location;
    // Written as negated comparisons so that NaN fails too: every comparison with NaN is false,
    // and `> 90` would let it through.
    if (!(std::fabs(l.lat) <= 90) || !(std::fabs(l.lon) <= 180) || (l.lat == 0 && l.lon == 0))
      return "location out of range";
    if (l.alt_m && !std::isfinite(*l.alt_m)) return "altitude not finite";
  }
  // The record must always be writable as JSON text.
  try {
    std::string text = DumpCompact(Json(m));
    if (text.empty()) return "empty JSON";
  } catch (const std::exception& e) {
    return std::string("JSON failed: ") + e.what();
  }
  return "";
}

}  // namespace

std::string RunBoxesOnce(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);

  MemReaderAt r(bytes);
  Meta file;
  readMP4(r, file);
  if (auto p = checkMeta(file, true); !p.empty()) return "file: " + p;

  Meta body;
  fillMoov(body, bytes);
  if (auto p = checkMeta(body, false); !p.empty()) return "moov body: " + p;

  size_t total = 0;
  for (const auto& b : boxes(bytes)) {
    if (b.typ.size() != 4) return "box type is not four characters";
    // Each body must lie wholly inside the input, since it is a view into it and not a copy.
    if (b.body.data() < bytes.data() || b.body.data() + b.body.size() > bytes.data() + bytes.size())
      return "box body outside its range";
    // Counts 8 header bytes for each box, also for one with a 16-byte header, so the sum is a
    // lower bound. If it exceeds the input, boxes overlap.
    total += b.body.size() + 8;
  }
  if (total > size) return "boxes cover more than the range";

  auto loc = parseISO6709(std::string_view(reinterpret_cast<const char*>(data), size));
  if (loc && (!(std::fabs(loc->lat) <= 90) || !(std::fabs(loc->lon) <= 180))) return "ISO 6709 out of range";
  return "";
}

}  // namespace kms::media::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = kms::media::fuzz::RunBoxesOnce(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "box walker: %s\n", problem.c_str());
    // libFuzzer notices a failure by the crash and then keeps the input that caused it.
    std::abort();
  }
  return 0;
}
