/*
 * Checks resumable SHA-256 hashing at three levels: the byte layout of a serialised hash state,
 * the checkpoint record that carries such a state with a file's size and time, and the hashing of
 * files that saves and takes up these checkpoints. Most digests are compared with OpenSSL's
 * one-shot result over data from fixed seeds, so a failure repeats. The file tests run a hasher
 * through one fixture helper that records its progress and save callbacks. Checkpoints from a
 * first run are then fed to a second, whose first progress value shows where reading began.
 */
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "hashing/hasher.h"

namespace kms::hashing {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run. The cast
// keeps the low eight bits of each draw.
std::string RandomData(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reference digest from OpenSSL's one-shot function.
std::string RefHex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexEncode(std::span<const uint8_t>(d, sizeof d));
}

// ---- the serialised state ----

TEST(Sha256State, LayoutAfterAbc) {
  Sha256 h;
  h.Write("abc");
  std::string st = h.MarshalState();
  // 4 bytes of magic, 32 of chaining values, a 64-byte block buffer and an 8-byte big-endian
  // length make 108.
  ASSERT_EQ(st.size(), 108u);
  EXPECT_EQ(st.substr(0, 4), std::string("sha\x03", 4));
  // No block has been compressed yet: the chaining values are the initial ones.
  EXPECT_EQ(HexEncode(st.substr(4, 32)), "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
  EXPECT_EQ(st.substr(36, 3), "abc");
  // The unused 64 - 3 = 61 bytes of the block buffer must be zero, so that the same input gives
  // the same state bytes.
  EXPECT_EQ(st.substr(39, 61), std::string(61, '\0'));
  // The length counts bytes, not bits: 3, not 24.
  EXPECT_EQ(HexEncode(st.substr(100, 8)), "0000000000000003");
}

TEST(Sha256State, LayoutAfterOneFullBlock) {
  std::string data(64 + 5, 'x');
  Sha256 h;
  h.Write(data);
  std::string st = h.MarshalState();
  // Of the 69 bytes, 64 were compressed and 5 wait in the buffer. The length field still counts
  // all 69, which is 0x45.
  EXPECT_EQ(st.substr(36, 5), "xxxxx");
  EXPECT_EQ(st.substr(41, 59), std::string(59, '\0'));
  EXPECT_EQ(HexEncode(st.substr(100, 8)), "0000000000000045");
  EXPECT_NE(HexEncode(st.substr(4, 32)), "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19");
}

TEST(Sha256State, ResumeAtAnySplitGivesTheSameDigest) {
  const std::string data = RandomData(3000, 7);
  // The splits sit around block edges and around the padding limit: 55 bytes plus one padding byte
  // and the 8-byte length just fill a block, 56 need a second one. 0 and 3000 leave one side
  // empty.
  for (size_t split : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 2999, 3000}) {
    SCOPED_TRACE(split);
    Sha256 first;
    first.Write(data.substr(0, split));
    std::string st = first.MarshalState();

    Sha256 second;
    // Earlier input shows that loading a state replaces the whole computation, its buffered bytes
    // and length included.
    second.Write("something else entirely");
    ASSERT_TRUE(second.UnmarshalState(st));
    EXPECT_EQ(second.Len(), split);
    EXPECT_EQ(second.MarshalState(), st);  // bytes round-trip
    second.Write(data.substr(split));
    EXPECT_EQ(second.SumHex(), RefHex(data));
  }
}

TEST(Sha256State, SumDoesNotDisturbTheComputation) {
  Sha256 h;
  h.Write("ab");
  (void)h.SumHex();
  // The digest must be taken from a copy of the state: if the padding went into h itself, this
  // byte would no longer complete "abc".
  h.Write("c");
  EXPECT_EQ(h.SumHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256State, RejectsMalformedStates) {
  Sha256 good;
  good.Write("hello");
  const std::string st = good.MarshalState();
  std::string bad_magic = st;
  bad_magic[3] = 0x02;
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"short", st.substr(0, 107)},
      {"long", st + "x"},
      {"magic", bad_magic},
      {"sha224 magic", std::string("sha\x02", 4) + st.substr(4)},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    Sha256 h;
    // Some input is hashed first, so that a state copied in part before its rejection would change
    // the digest below.
    h.Write("abc");
    EXPECT_FALSE(h.UnmarshalState(s));
    EXPECT_EQ(h.SumHex(), RefHex("abc")) << "a rejected state must leave the computation alone";
  }
}

// ---- Partial ----

TEST(Partial, Fits) {
  const Time mt = Time::Unix(1700000000, 123456789);
  // The state here is 108 letters, not a real hash state, and the record still fits: Fits asks
  // only for a non-empty state, and decoding it comes later, in the hasher.
  const Partial base{.Done = 100, .State = std::string(108, 's'), .Size = 1000, .ModTime = mt};
  struct Case {
    const char* name;
    Partial p;
    int64_t size;
    Time mod;
    bool want;
  };
  // Changes a copy of the base record, so a case differs from a fitting one only in what its
  // lambda sets.
  auto with = [&](auto f) {
    Partial p = base;
    f(p);
    return p;
  };
  // Size and instant must match exactly: one byte or one nanosecond more is refused, while another
  // zone offset for the same instant is accepted. Done may run from 1 up to and including the
  // size.
  const std::vector<Case> cases = {
      {"same file", base, 1000, mt, true},
      {"same instant, other offset", base, 1000, mt.WithOffset(7200), true},
      {"done equals size", with([](Partial& p) { p.Done = 1000; }), 1000, mt, true},
      {"size changed", base, 1001, mt, false},
      {"time changed", base, 1000, mt.Add(1ns), false},
      {"empty state", with([](Partial& p) { p.State.clear(); }), 1000, mt, false},
      {"done zero", with([](Partial& p) { p.Done = 0; }), 1000, mt, false},
      {"done past size", with([](Partial& p) {
         p.Done = 1001;
         p.Size = 1000;
       }),
       1000, mt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Fits(c.size, c.mod), c.want) << c.name;
    EXPECT_EQ(Fits(std::optional<Partial>(c.p), c.size, c.mod), c.want) << c.name;
  }
  EXPECT_FALSE(Fits(std::nullopt, 1000, mt));
}

TEST(Partial, JsonRoundTrip) {
  Sha256 h;
  h.Write("abc");
  const Partial p{.Done = 3, .State = h.MarshalState(), .Size = 10, .ModTime = Time::Unix(1700000000, 500000000, 3600)};
  Json j = ToJson(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the comparison also holds Json to keeping keys in the order
  // of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"done", "state", "size", "mod_time"}));
  // Standard base64 with padding: 108 bytes -> 144 characters.
  EXPECT_EQ(j["state"].get<std::string>().substr(0, 12), "c2hhA2oJ5me7");
  EXPECT_EQ(j["state"].get<std::string>().size(), 144u);
  // The time keeps its own offset of 3600 seconds, and the fraction is written without trailing
  // zeros: 500000000 ns becomes .5.
  EXPECT_EQ(j["mod_time"], "2023-11-14T23:13:20.5+01:00");
  EXPECT_EQ(j["size"], 10);
  Json via_adl = p;
  EXPECT_EQ(via_adl, j);

  auto back = PartialFromJson(ParseJson(DumpCompact(j)).value());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Done, p.Done);
  EXPECT_EQ(back->State, p.State);
  EXPECT_EQ(back->Size, p.Size);
  EXPECT_TRUE(back->ModTime.Equal(p.ModTime));
}

TEST(Partial, JsonRejectsBadInput) {
  // These texts are valid JSON, which the value() call below relies on; they fail later, as an
  // array instead of an object, a wrong type, bad base64 and an unreadable time.
  for (const char* text : {R"([])", R"({"done":"x"})", R"({"state":"***"})", R"({"mod_time":"yesterday"})"}) {
    EXPECT_FALSE(PartialFromJson(ParseJson(text).value())) << text;
  }
}

// ---- hashing files ----

class HashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("kms-hash-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    std::string p = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the path is returned. An existing file is replaced.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

  // Runs File and records what the callbacks saw.
  struct Run {
    Result<std::string> digest = Fail(Error("not run"));
    std::vector<int64_t> progress;
    std::vector<Partial> saves;
  };
  Run Hash(const std::string& path, int64_t checkpoint, const std::optional<Partial>& from = std::nullopt,
           const Context& ctx = Context::Background(), std::function<void(int64_t)> on_progress = nullptr) {
    Run r;
    Hasher h;
    h.Checkpoint = checkpoint;
    // The value is recorded before the hook runs, so a hook that cancels the context still leaves
    // its own step in the list.
    h.Progress = [&](int64_t done) {
      r.progress.push_back(done);
      if (on_progress) on_progress(done);
    };
    h.Save = [&](int64_t done, const std::string& st, int64_t size, const Time& mt) {
      r.saves.push_back(Partial{.Done = done, .State = st, .Size = size, .ModTime = mt});
    };
    r.digest = h.File(ctx, path, from);
    return r;
  }

  std::filesystem::path dir_;
};

constexpr int64_t MiB = 1 << 20;

TEST_F(HashFile, EmptyFileHasTheEmptyDigestNoProgressNoCheckpoint) {
  auto r = Hash(Write("empty", ""), 0);
  ASSERT_TRUE(r.digest);
  EXPECT_EQ(*r.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(r.saves.empty());
}

TEST_F(HashFile, CheckpointsAtEveryIntervalCrossed) {
  const std::string data = RandomData(10 * MiB + 123, 1);
  const std::string path = Write("f", data);
  // Reading goes in steps of 4 MiB, and a save follows the step that passes a multiple of the
  // interval: 3 MiB is passed at 4, 6 at 8 and 9 at the end. The last save comes only 2 MiB + 123
  // bytes after the one before, so the distance between saves is not what counts.
  auto r = Hash(path, 3 * MiB);
  ASSERT_TRUE(r.digest);
  EXPECT_EQ(*r.digest, RefHex(data));
  EXPECT_EQ(r.progress, (std::vector<int64_t>{4 * MiB, 8 * MiB, 10 * MiB + 123}));
  ASSERT_EQ(r.saves.size(), 3u);
  EXPECT_EQ(r.saves[0].Done, 4 * MiB);
  EXPECT_EQ(r.saves[1].Done, 8 * MiB);
  EXPECT_EQ(r.saves[2].Done, 10 * MiB + 123);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (const auto& s : r.saves) {
    EXPECT_EQ(s.Size, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(s.ModTime.Equal(Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
    EXPECT_TRUE(s.Fits(s.Size, s.ModTime));
  }

  // The default interval is 64 MiB: a 10 MiB file takes no checkpoint.
  EXPECT_TRUE(Hash(path, 0).saves.empty());
  // A negative interval falls back to the default, just as zero does.
  EXPECT_TRUE(Hash(path, -5).saves.empty());
}

TEST_F(HashFile, PauseThenResumeEqualsAnUninterruptedHash) {
  const std::string data = RandomData(13 * MiB + 7, 2);
  const std::string path = Write("f", data);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelling from the progress hook stops the run before its third read, at a known position of
  // 8 MiB.
  auto first = Hash(path, 0, std::nullopt, ctx, [&](int64_t done) {
    if (done >= 8 * MiB) cancel();
  });
  ASSERT_FALSE(first.digest);
  EXPECT_TRUE(Is(first.digest.error(), ErrCanceled));
  // The stop itself saved the position reached, though no interval was crossed.
  ASSERT_EQ(first.saves.size(), 1u);
  const Partial cp = first.saves.back();
  EXPECT_EQ(cp.Done, 8 * MiB);

  // Round-trip the checkpoint through its stored form, as a restart would.
  auto stored = PartialFromJson(ParseJson(DumpCompact(ToJson(cp))).value());
  ASSERT_TRUE(stored);
  auto second = Hash(path, 0, *stored);
  ASSERT_TRUE(second.digest);
  EXPECT_EQ(*second.digest, RefHex(data));
  // Only the rest of the file was read.
  EXPECT_EQ(second.progress, (std::vector<int64_t>{12 * MiB, 13 * MiB + 7}));
}

TEST_F(HashFile, ResumeFromACheckpointAtTheFileSizeReadsNothing) {
  const std::string data = RandomData(8 * MiB, 3);
  const std::string path = Write("f", data);
  auto full = Hash(path, 4 * MiB);
  ASSERT_TRUE(full.digest);
  ASSERT_FALSE(full.saves.empty());
  const Partial last = full.saves.back();
  ASSERT_EQ(last.Done, 8 * MiB);

  // The saved state already covers the whole file, so the digest comes from it alone; with no
  // bytes read, no interval is passed and nothing is saved again.
  auto again = Hash(path, 4 * MiB, last);
  ASSERT_TRUE(again.digest);
  EXPECT_EQ(*again.digest, RefHex(data));
  EXPECT_TRUE(again.progress.empty());
  EXPECT_TRUE(again.saves.empty());
}

TEST_F(HashFile, CheckpointThatDoesNotApplyIsIgnored) {
  const std::string data = RandomData(9 * MiB, 4);
  const std::string path = Write("f", data);
  auto full = Hash(path, 4 * MiB);
  ASSERT_TRUE(full.digest);
  const Partial cp = full.saves.front();  // Done = 4 MiB
  ASSERT_EQ(cp.Done, 4 * MiB);

  // A well-formed state of 100 bytes, paired below with a Done of 4 MiB. It passes the size, time
  // and magic checks, so only comparing its length with Done can reveal the mismatch.
  Sha256 other;
  other.Write(std::string(100, 'z'));
  struct Case {
    const char* name;
    Partial p;
  };
  auto with = [&](auto f) {
    Partial p = cp;
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"other size", with([](Partial& p) { p.Size += 1; })},
      {"other time", with([](Partial& p) { p.ModTime = p.ModTime.Add(-1s); })},
      {"bad magic", with([](Partial& p) { p.State[0] = 'x'; })},
      {"truncated state", with([](Partial& p) { p.State.resize(50); })},
      {"state of other length than done", with([&](Partial& p) { p.State = other.MarshalState(); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Hash(path, 4 * MiB, c.p);
    ASSERT_TRUE(r.digest);
    EXPECT_EQ(*r.digest, RefHex(data));
    ASSERT_FALSE(r.progress.empty());
    // A run resumed from this checkpoint would report 8 MiB first.
    EXPECT_EQ(r.progress.front(), 4 * MiB) << "the whole file must be read";
  }
}

TEST_F(HashFile, ModifiedFileIsHashedFromTheStart) {
  const std::string path = Write("f", RandomData(6 * MiB, 5));
  auto before = Hash(path, 4 * MiB);
  ASSERT_FALSE(before.saves.empty());
  // One byte longer, so the change shows in the size even if the file system gives both writes the
  // same time.
  const std::string changed = RandomData(6 * MiB + 1, 6);
  Write("f", changed);
  auto after = Hash(path, 4 * MiB, before.saves.front());
  ASSERT_TRUE(after.digest);
  EXPECT_EQ(*after.digest, RefHex(changed));
}

TEST_F(HashFile, StopBeforeTheFirstReadSavesNothing) {
  const std::string path = Write("f", RandomData(1000, 8));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before any byte is hashed: there is no position to save, and a checkpoint with Done
  // at zero would not fit anyway.
  cancel();
  auto r = Hash(path, 0, std::nullopt, ctx);
  ASSERT_FALSE(r.digest);
  EXPECT_TRUE(Is(r.digest.error(), ErrCanceled));
  EXPECT_TRUE(r.saves.empty());
  EXPECT_TRUE(r.progress.empty());
}

TEST_F(HashFile, StopRightAfterResumingSavesTheResumedPosition) {
  const std::string data = RandomData(9 * MiB, 9);
  const std::string path = Write("f", data);
  auto full = Hash(path, 4 * MiB);
  const Partial cp = full.saves.front();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Unlike a cancelled fresh start, this run already holds a position, so stopping saves it again,
  // byte for byte, although nothing was read.
  auto r = Hash(path, 4 * MiB, cp, ctx);
  ASSERT_FALSE(r.digest);
  ASSERT_EQ(r.saves.size(), 1u);
  EXPECT_EQ(r.saves[0].Done, cp.Done);
  EXPECT_EQ(r.saves[0].State, cp.State);
}

TEST_F(HashFile, UnreadablePaths) {
  auto missing = Hash((dir_ / "nope").string(), 0);
  ASSERT_FALSE(missing.digest);
  EXPECT_TRUE(Is(missing.digest.error(), ErrNotExist));
  EXPECT_NE(missing.digest.error().Text().find("nope"), std::string::npos);

  // A directory opens but cannot be read.
  auto dir = Hash(dir_.string(), 0);
  ASSERT_FALSE(dir.digest);
  EXPECT_TRUE(dir.saves.empty());
}

}  // namespace
}  // namespace kms::hashing
