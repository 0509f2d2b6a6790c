// Drives the box walker's fuzz entry over seeds and a few thousand mutations
// of them, so that it runs under g++ without libFuzzer.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../media/mp4_builder.h"
#include "base/strings.h"
#include "fuzz_boxes.h"

namespace kms::media {
namespace {

using namespace kms::media::testing;

// Covers each way RunBoxesOnce reads its input: whole files with moov in different places and size
// forms, a bare moov box and a plain ISO 6709 text. Starting from valid data lets the mutations
// reach the deeper boxes, which random bytes seldom do.
std::vector<std::string> seeds() {
  Track video{.width = 1920, .height = 1080, .codec = "avc1", .scale = 1000, .duration = 10000, .stts = {{250, 40}}};
  Track audio{.handler = "soun", .codec = "mp4a", .scale = 48000, .duration = 480000, .stts = {{470, 1024}}};
  Track v1{.tkhd_version = 1,
           .width = 640,
           .height = 480,
           .mdhd_version = 1,
           .scale = 30000,
           .duration = 30030,
           .stts = {{30, 1001}}};
  std::string moov = Box("moov", Mvhd(0, 3797409600ull, 1000, 10000) + Trak(audio) + Trak(video) +
                                     Box("udta", Xyz("+50.0875+014.4213+235.000/")));
  std::string moov1 = Box("moov", Mvhd(1, 3797409600ull, 1000, 10000) + Trak(v1));
  return {
      "",
      Ftyp("isom") + moov + Box("mdat", "data"),
      Ftyp("qt  ") + Box("mdat", std::string(64, 'm')) + moov,
      Ftyp("mp42") + Box64("mdat", "xyz") + moov1,
      Ftyp("isom") + U32(0) + "moov" + Mvhd(0, 1, 1, 1) + Trak(video),
      moov,
      "+50.0875+014.4213+235.000/",
  };
}

// One random change: flip bits, overwrite a size field with an extreme value,
// cut, duplicate or insert bytes.
std::string mutate(std::string s, std::mt19937& rng) {
  // Returns an index below n, or 0 for n == 0, which avoids a remainder by zero.
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t(rng() % n); };
  // Sizes around the limits of the walker: 0 and 1 have special meanings, 7 and 8 surround the
  // short header, 15 and 16 the long one, and 0x04000001 is one byte over 64 MiB.
  static const uint32_t extremes[] = {0, 1, 7, 8, 15, 16, 0x7FFFFFFF, 0xFFFFFFFF, 0x04000001};
  switch (rng() % 6) {
    case 0:
      if (!s.empty()) s[pick(s.size())] ^= char(1u << (rng() % 8));
      break;
    case 1:
      if (s.size() >= 4) {
        // The last possible start is size - 4, so the four bytes are replaced inside the string
        // and its length stays the same.
        size_t at = pick(s.size() - 3);
        s.replace(at, 4, U32(extremes[rng() % std::size(extremes)]));
      }
      break;
    case 2:
      s.resize(pick(s.size() + 1));
      break;
    case 3: {
      size_t at = pick(s.size() + 1), len = pick(s.size() - at + 1);
      s.insert(at, s.substr(at, len));
      break;
    }
    case 4: {
      std::string junk(pick(32) + 1, '\0');
      for (auto& c : junk) c = char(rng());
      s.insert(pick(s.size() + 1), junk);
      break;
    }
    case 5:
      if (s.size() >= 8) s.replace(pick(s.size() - 7), 8, U64(uint64_t(rng()) << 32 | rng()));
      break;
  }
  return s;
}

TEST(FuzzBoxes, SeedsAndMutations) {
  // A fixed seed, so that a failing input turns up again on the next run.
  std::mt19937 rng(20240501);
  auto corpus = seeds();
  int runs = 0;
  auto once = [&](const std::string& in) {
    ++runs;
    std::string problem = fuzz::RunBoxesOnce(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    // ASSERT leaves only this lambda, which is why the loops below test HasFatalFailure
    // themselves.
    ASSERT_EQ(problem, "") << "input: " << HexEncode(in);
  };
  for (const auto& s : corpus) once(s);
  for (int i = 0; i < 20000 && !HasFatalFailure(); ++i) {
    std::string in = corpus[rng() % corpus.size()];
    int rounds = 1 + int(rng() % 4);
    for (int k = 0; k < rounds; ++k) in = mutate(std::move(in), rng);
    once(in);
    // About one input in eight joins the corpus, so changes pile up over many rounds. The size
    // limit keeps repeated duplication from growing the inputs without end.
    if (in.size() < 4096 && rng() % 8 == 0) corpus.push_back(in);
  }
  for (int i = 0; i < 1000 && !HasFatalFailure(); ++i) {
    std::string in(rng() % 512, '\0');
    for (auto& c : in) c = char(rng());
    once(in);
  }
  // 7 seeds, 20000 mutations and 1000 random inputs make 21007 runs, so a loop that ended early
  // shows here.
  EXPECT_GE(runs, 21000);
}

}  // namespace
}  // namespace kms::media
