// The identity file and UUIDs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/file.h"
#include "clientreg/identity.h"
#include "support/testing.h"

namespace kms::clientreg {
namespace {

using kms::testing::TempDir;

// Exercises the UUID helpers on their own, then LoadIdentity against real files in a temporary
// folder. Most identity tests plant an identity.json or leave it missing, load the folder, and
// compare the returned object with what is on disk. Together they split the inputs in three: a
// missing file or one without a usable ID gets a new ID, a valid file is read without a write, and
// a damaged or unreadable one fails the load.
constexpr const char* kID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// The mask drops the file type bits, so a folder and a plain file both compare with bare
// permission values such as 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(UUID, NewIsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; i++) {
    auto u = NewUUID();
    ASSERT_TRUE(u);
    ASSERT_TRUE(IsUUID(*u)) << *u;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth and holds the variant, whose top bits 10 allow just 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    EXPECT_EQ(*u, ToLower(*u));
    seen.insert(*u);
  }
  // Duplicates collapse in the set, so 64 entries mean 64 different IDs.
  EXPECT_EQ(seen.size(), 64u);
}

// The row with the moved hyphen still has 36 characters, so a length check alone would let it
// through; the rows of 35 and 37 characters test the length itself.
TEST(UUID, IsUUID) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {kID, true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},   // upper case counts
      {"3f2504e04-f89-41d3-9a0c-0305e82c3301", false},  // "-" at 9, 36 characters
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},
      {"3f2504e0 4f89-41d3-9a0c-0305e82c3301", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUUID(c.s), c.ok) << c.s;
}

TEST(Identity, MissingFileMakesAndSavesANewID) {
  TempDir t;
  const std::string dir = t / "nested/data";  // made with 0700
  auto id = LoadIdentity(dir);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsUUID((*id)->InstallID()));
  const std::string file = dir + "/identity.json";
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(FileExists(file + ".tmp"));
  // The whole text is compared: two-space indent, no newline at the end, and no "devices" key
  // while no device is known.
  EXPECT_EQ(*ReadFile(file), "{\n  \"install_id\": \"" + (*id)->InstallID() + "\"\n}");

  // A restart keeps it.
  auto again = LoadIdentity(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->InstallID(), (*id)->InstallID());
}

// These bodies parse but hold no usable ID, so loading repairs them. A bare null counts like an
// empty object, and a null install_id like a missing one.
TEST(Identity, InstallIDThatIsNoUUIDIsReplacedAndRewritten) {
  for (std::string body : {R"({"install_id":"nope"})", R"({})", "null", R"({"install_id":null,"other":1})"}) {
    TempDir t;
    write(t / "identity.json", body);
    auto id = LoadIdentity(t.path());
    ASSERT_TRUE(id) << body << ": " << id.error().Text();
    EXPECT_TRUE(IsUUID((*id)->InstallID()));
    EXPECT_NE(ReadFile(t / "identity.json")->find((*id)->InstallID()), std::string::npos) << body;
  }
}

// The body is compact and carries the extra key "x", so a rewrite in the indented form would show
// in the last comparison.
TEST(Identity, ValidFileIsLeftUntouched) {
  TempDir t;
  const std::string body = R"({"install_id":")" + std::string(kID) +
                           R"(","devices":{"http://a.test":"11111111-2222-4333-8444-555555555555"},"x":[1]})";
  write(t / "identity.json", body);
  auto id = LoadIdentity(t.path());
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)->InstallID(), kID);
  EXPECT_EQ((*id)->Device("http://a.test"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ((*id)->Device("http://b.test"), "");
  EXPECT_EQ(*ReadFile(t / "identity.json"), body);
}

// The ID "x" alone would just be replaced, as in the repair test. Here the wrongly typed devices
// must fail the load first, or the rewrite would destroy the file.
TEST(Identity, GarbledOrForeignFileFails) {
  struct {
    const char* body;
    const char* prefix;
  } cases[] = {
      {"{not json", "identity.json: "},
      {"[1,2,3]", "identity.json: "},
      {R"({"install_id":42})", "identity.json: "},
      {R"({"install_id":"x","devices":["a"]})", "identity.json: "},
      {R"({"install_id":"x","devices":{"a":7}})", "identity.json: "},
  };
  for (const auto& c : cases) {
    TempDir t;
    write(t / "identity.json", c.body);
    auto id = LoadIdentity(t.path());
    ASSERT_FALSE(id) << c.body;
    EXPECT_TRUE(id.error().Text().starts_with(c.prefix)) << id.error().Text();
    EXPECT_EQ(*ReadFile(t / "identity.json"), c.body);  // never overwritten
  }
}

// The error must differ from ErrNotExist, since a missing file is the case that leads to a new ID.
TEST(Identity, UnreadableFileFails) {
  TempDir t;
  std::filesystem::create_directory(t / "identity.json");  // a folder cannot be read as a file
  auto id = LoadIdentity(t.path());
  ASSERT_FALSE(id);
  EXPECT_FALSE(id.error().Is(ErrNotExist));
}

TEST(Identity, SetDeviceStoresValidChangesOnly) {
  TempDir t;
  auto id = *LoadIdentity(t.path());
  const std::string file = t / "identity.json";
  const std::string dev = "11111111-2222-4333-8444-555555555555";

  // A value that is no UUID is dropped yet reported as success, so the caller sees no error.
  ASSERT_TRUE(id->SetDevice("http://a.test", "not-a-uuid"));
  EXPECT_EQ(id->Device("http://a.test"), "");

  ASSERT_TRUE(id->SetDevice("http://a.test", dev));
  EXPECT_EQ(id->Device("http://a.test"), dev);
  auto reloaded = *LoadIdentity(t.path());
  EXPECT_EQ(reloaded->Device("http://a.test"), dev);
  EXPECT_EQ(reloaded->InstallID(), id->InstallID());

  // The same value again does not write (a read-only folder would fail a write).
  ::chmod(t.path().c_str(), 0500);
  EXPECT_TRUE(id->SetDevice("http://a.test", dev));
  // The result is kept and checked after the mode is restored, because a failing ASSERT would
  // leave the test with the folder still read-only.
  auto st = id->SetDevice("http://b.test", dev);
  ::chmod(t.path().c_str(), 0700);
  // Root bypasses the permission bits, so the write can succeed there and the check is skipped.
  if (::geteuid() != 0) {
    ASSERT_FALSE(st);
    EXPECT_EQ((*LoadIdentity(t.path()))->Device("http://b.test"), "");
  }
  EXPECT_EQ(DeviceOf(nullptr, "http://a.test"), "");
}

}  // namespace
}  // namespace kms::clientreg
