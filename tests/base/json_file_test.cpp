/*
 * Covers the JSON helpers and the file helpers that work on disk. The JSON tests build or parse
 * small objects and check what is written, omitted or refused. The file test works in its own
 * temporary folder, which it clears before and after use.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"

namespace kms {
namespace {

TEST(Json, ShortestNumbersAndOmission) {
  Json j;
  j["a"] = JsonNumber(5.0);
  j["b"] = JsonNumber(2.5);
  // Empty strings, zero, false, empty arrays and the zero Time are all left out, so only "name"
  // joins a and b in the dump.
  PutOmit(j, "empty", std::string());
  PutOmit(j, "zero", int64_t{0});
  PutOmit(j, "no", false);
  PutOmit(j, "list", Json::array());
  PutOmit(j, "when", Time());
  PutOmit(j, "name", std::string("x"));
  EXPECT_EQ(DumpCompact(j), R"({"a":5,"b":2.5,"name":"x"})");
}

TEST(Json, TypedReadersRejectWrongTypes) {
  Json j = Json::parse(R"({"n": 3, "s": "x", "t": "2024-05-01T10:00:00Z", "bad": [1]})");
  int64_t n = 0;
  std::string s;
  Time t;
  EXPECT_TRUE(GetInt(j, "n", n));
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(GetString(j, "s", s));
  EXPECT_TRUE(GetTime(j, "t", t));
  EXPECT_EQ(t.Format(), "2024-05-01T10:00:00Z");
  EXPECT_FALSE(GetInt(j, "bad", n));
  EXPECT_FALSE(GetString(j, "n", s));
  // A missing key is a success, unlike a key of the wrong type, so optional fields need no special
  // handling.
  EXPECT_TRUE(GetInt(j, "missing", n));
  EXPECT_FALSE(ParseJson("{"));
}

TEST(File, AtomicWriteReplacesWithPermissions) {
  // The process id keeps parallel test runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("kms-base-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MkdirAll((dir / "a/b").string(), 0700));
  std::string path = (dir / "a/b/config.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(ReadFile(path).value(), "two");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so it is masked down to the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = ReadFile((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  // A write into a missing folder fails and leaves nothing behind.
  EXPECT_FALSE(WriteFileAtomic((dir / "missing/x").string(), "x", 0600));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kms

namespace kms {
namespace {
TEST(Json, HugeFloatIsNotAnInteger) {
  // 1e300 and -1e19 lie outside the int64_t range of about ±9.22e18, where a C++ cast would be
  // undefined. 4.0 is whole and in range, so it is accepted.
  Json j = Json::parse(R"({"size": 1e300, "ok": 4.0, "neg": -1e19})");
  int64_t v = 0;
  EXPECT_FALSE(GetInt(j, "size", v));
  EXPECT_FALSE(GetInt(j, "neg", v));
  ASSERT_TRUE(GetInt(j, "ok", v));
  EXPECT_EQ(v, 4);
}
}  // namespace
}  // namespace kms
