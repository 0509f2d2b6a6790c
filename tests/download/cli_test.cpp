// kamvio-sync tree and download as separate processes against the stand-in
// server: a seeded project downloaded and checked byte for byte, failures and
// Ctrl+C in the exit code, and a process killed with SIGKILL in the middle of
// a large file that resumes from its ".part" file on the next run.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support.h"
#include "support/program.h"

namespace kms {
namespace {

using namespace std::chrono_literals;
using kms::testing::AssetServer;
using kms::testing::fault;
using kms::testing::fileSize;
using kms::testing::kDLToken;
using kms::testing::pattern;
using kms::testing::Ran;
using kms::testing::sameBytes;
using kms::testing::slurp;
using kms::testing::spit;
using kms::testing::TempDir;
using ::testing::HasSubstr;

// The server lives in the test process while each command is a process of its own, so the two
// share only the config file, the download folder and HTTP. That lets a test watch the server's
// side while a command runs, and see what one command leaves for the next.
class DownloadCLI : public kms::testing::ProgramTest {
 protected:
  DownloadCLI() : ProgramTest({.bin = KMS_CLI_BIN, .token = kDLToken}) {}
  // A default that a test may replace by calling configure again before its next command, since
  // the file is simply rewritten.
  void SetUp() override { configure(kms::testing::kProjectID); }

  // The stand-in server as the active instance with `project` chosen.
  void configure(const std::string& project) {
    Json in = {{"id", "t"},
               {"name", "TEST"},
               {"url", s.srv->BaseURL()},
               {"tenant", "t1"},
               {"tenant_name", "Studio Jana"},
               {"project", project}};
    // "active" has to equal the "id" of an entry in "instances", here "t".
    Json cfg = {{"server_url", s.srv->BaseURL()},
                {"active", "t"},
                {"instances", Json::array({in})},
                {"download_dir", downloads.path()}};
    spit(home_.file("config.json"), DumpIndented(cfg));
  }

  AssetServer s;
  TempDir downloads;
};

TEST_F(DownloadCLI, SeededProjectIsBrowsedAndDownloadedByteForByte) {
  // A project made from a folder, as the demo's.
  TempDir src;
  const std::string root = src.path() + "/Svatba 2024";
  // The files differ in size and pattern, so one saved under another's name would fail the byte
  // comparison.
  spit(root + "/Obřad/IMG_0001.jpg", "\xff\xd8\xff" + pattern(400000, 1));
  spit(root + "/Obřad/IMG_0001.thumb_standard.jpg", "\xff\xd8\xff" + pattern(3000, 2));
  spit(root + "/Obřad/IMG_0001.thumb_light.webp", "RIFF\x10\x00\x00\x00WEBPVP8 " + pattern(900, 3));
  spit(root + "/Obřad/IMG_0002.jpg", "\xff\xd8\xff" + pattern(250000, 4));
  // This entry shows up as klip.mp4, a video without an original to download: the one
  // `unavailable` item below.
  spit(root + "/Hostina/klip.mp4.stream", "");
  spit(root + "/Hostina/klip2.mp4", pattern(1 << 20, 5));
  // Lying outside any subfolder, this photo belongs to no collection and is later saved under
  // "Mimo kolekce".
  spit(root + "/volná.jpg", "\xff\xd8\xff" + pattern(1000, 6));
  auto id = s.srv->AddProjectFromFolder("t1", root);
  ASSERT_TRUE(id) << id.error();
  configure(*id);

  Ran r = run({"tree", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto tree = ParseJson(r.out);
  ASSERT_TRUE(tree) << r.out;
  EXPECT_EQ((*tree)["title"], "Svatba 2024");
  // The four are IMG_0001.jpg, IMG_0002.jpg, klip2.mp4 and volná.jpg. Derivatives are not counted,
  // and klip.mp4 is counted apart.
  EXPECT_EQ((*tree)["missing"], 4);
  EXPECT_EQ((*tree)["unavailable"], 1);
  const Json& first = (*tree)["collections"][1]["photos"][0];  // Obřad sorts after Hostina
  EXPECT_EQ(first["name"], "IMG_0001.jpg");
  EXPECT_THAT(first["roles"].dump(), HasSubstr("thumb_light"));
  EXPECT_FALSE(first["thumb_id"].get<std::string>().empty());

  r = run({"download"});
  // An item that cannot be downloaded is no failure: the code stays 0 with one such item in the
  // summary.
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("zakázka Svatba 2024: staženo 4, už na disku 0, nelze stáhnout 1, chyby 0"));
  const std::string dir = downloads.path() + "/Svatba 2024";
  // Pairs of saved path and source path; they differ only for the photo without a collection.
  for (const auto& [file, src] :
       std::vector<std::pair<std::string, std::string>>{{"Obřad/IMG_0001.jpg", "Obřad/IMG_0001.jpg"},
                                                        {"Obřad/IMG_0002.jpg", "Obřad/IMG_0002.jpg"},
                                                        {"Hostina/klip2.mp4", "Hostina/klip2.mp4"},
                                                        {"Mimo kolekce/volná.jpg", "volná.jpg"}}) {
    EXPECT_TRUE(sameBytes(slurp(dir + "/" + file), slurp(root + "/" + src))) << file;
  }
  r = run({"tree"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("na disku: 4, chybí: 0"));
  EXPECT_THAT(r.out, HasSubstr("  ✓ IMG_0001.jpg"));
  EXPECT_THAT(r.out, HasSubstr("  × klip.mp4  nelze stáhnout (video_stream_no_original)"));

  // Only the derivatives of one role, into the same folders.
  r = run({"download", "--role", "thumb_standard"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The role stays in the file name, so the derivative lies beside IMG_0001.jpg without replacing
  // it.
  EXPECT_TRUE(
      sameBytes(slurp(dir + "/Obřad/IMG_0001.thumb_standard.jpg"), slurp(root + "/Obřad/IMG_0001.thumb_standard.jpg")));
}

TEST_F(DownloadCLI, ExitCodes) {
  spit(downloads.path() + "/.keep", "");
  devserver::Collection c;
  c.id = "c1";
  c.project_id = kms::testing::kProjectID;
  c.title = "Obřad";
  s.srv->AddCollection(c);
  s.add({.name = "ok.jpg", .content = pattern(1000, 1), .collection = "c1"});
  // 64 hex digits make a well-formed SHA-256 that does not match the content, so the transfer
  // itself works and only the check after it fails.
  auto bad = s.add({.name = "bad.jpg", .content = pattern(1000, 2), .collection = "c1", .sha = std::string(64, 'a')});

  // Two selections at once are a usage error with code 2, distinct from the 1 of a download that
  // failed.
  Ran r = run({"download", "--collection", "c1", "--photos", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("vyber jen jedno"));

  // One bad file does not stop the rest: ok.jpg is still counted as downloaded, while the exit
  // code reports the failure.
  r = run({"download", "--collection", "c1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("chyba: bad.jpg: stažený soubor má jiný SHA-256 než na serveru"));
  EXPECT_THAT(r.err, HasSubstr("1 souborů se nepodařilo stáhnout"));
  EXPECT_THAT(r.out, HasSubstr("kolekce Obřad: staženo 1"));

  // The list allows a space after the comma, and the unknown id is left out of the count: two ids
  // given, one photo selected.
  r = run({"download", "--photos", bad.PhotoID + ", nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("1 vybraných fotek"));

  r = run({"download", "--collection", "c9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("kolekce \"c9\" v zakázce není"));

  // --dir stores the folder, as choosing it in the window does.
  TempDir other;
  // Both photos are in c1, so nothing is left to fetch here, and that still counts as success.
  r = run({"download", "--unassigned", "--dir", other.path()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(slurp(home_.file("config.json")), HasSubstr(other.path()));
}

TEST_F(DownloadCLI, CtrlCCancelsAndKeepsThePart) {
  const std::string big = pattern(8 << 20, 7);
  auto f = s.add({.name = "velký.jpg", .content = big});
  // The response stalls after 2 MiB of 8 for longer than the test needs, so the signal surely
  // arrives in the middle of the file.
  s.srv->AddFault(fault("/api/v1/assets/" + f.ID, devserver::FaultKind::StallResponse, 1, 2 << 20, 60s));
  pid_t pid = spawn({"download"}, "int");
  ASSERT_TRUE(s.srv->WaitAssetBytes(f.ID, 2 << 20, 20s));
  const std::string part = downloads.path() + "/Svatba_ Nováková/Mimo kolekce/velký.jpg.part";
  // Bytes the server has sent may not be on disk yet, so the signal waits until the part holds
  // exactly 2097152 of them.
  ASSERT_TRUE(kms::testing::eventually([&] { return fileSize(part) == (2 << 20); }));
  ::kill(pid, SIGINT);
  Ran r = finish(pid, "int");
  // A plain 1, not a negative signal number as after SIGKILL below: the command caught Ctrl+C and
  // ended by itself.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("stahování zrušeno"));
  EXPECT_EQ(fileSize(part), 2 << 20);
}

TEST_F(DownloadCLI, KilledMidFileResumesFromThePartFile) {
  // The server stops sending a large file a quarter of the way in, so the
  // process is surely inside it when it is killed, however slowly it runs.
  const std::string big = pattern(48 << 20, 8);
  auto f = s.add({.name = "video.mp4", .content = big});
  s.srv->AddFault(fault("/api/v1/assets/" + f.ID, devserver::FaultKind::StallResponse, 1, 12 << 20, 60s));
  pid_t pid = spawn({"download"}, "kill");
  ASSERT_TRUE(s.srv->WaitAssetBytes(f.ID, 12 << 20, 30s));
  const std::string dest = downloads.path() + "/Svatba_ Nováková/Mimo kolekce/video.mp4";
  // SIGKILL gives the process no chance to write anything more, so the full 12 MiB must be in the
  // file beforehand.
  ASSERT_TRUE(kms::testing::eventually([&] { return fileSize(dest + ".part") == (12 << 20); }));
  ::kill(pid, SIGKILL);
  Ran r = finish(pid, "kill");
  EXPECT_EQ(r.code, -SIGKILL);
  const int64_t kept = fileSize(dest + ".part");
  ASSERT_EQ(kept, 12 << 20);
  // The final name appears only once a file is complete, so a partial one cannot pass for a
  // finished download.
  EXPECT_FALSE(std::filesystem::exists(dest));

  r = run({"download"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(sameBytes(slurp(dest), big));
  EXPECT_FALSE(std::filesystem::exists(dest + ".part"));
  // The server outlives both processes, so its log holds the killed run's request and the resumed
  // one. The first asks for the whole file; the second asks for "bytes=12582912-", and the 206
  // confirms that only the remaining 36 MiB were sent.
  auto reqs = s.requests(f.ID);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].range, "");
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(reqs[1].status, 206);
}

}  // namespace
}  // namespace kms
