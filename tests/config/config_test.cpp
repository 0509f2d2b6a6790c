/*
 * Checks the settings kept in config.json, from loading and saving through validation to the list
 * of server instances and the folders taken from the environment. File tests share a fixture with
 * a temporary directory of its own per test: they put JSON there and inspect what Load returns, or
 * call Save and inspect the text and file modes. Load hands back a config together with an
 * optional error, so tests of bad input look at both. The other tests change a Config in memory,
 * usually starting from Defaults(), and the environment tests put back the variables they touch.
 * User-facing messages are compared as exact Czech text or by prefix, so rewording one means
 * changing it here too.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/build.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace kms;
using namespace kms::config;

namespace {

// A fresh temporary data directory per test.
class ConfigDir : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Load opens it. Opening truncates, so a second call in the same test replaces the
  // earlier text.
  void write(const std::string& text) { std::ofstream(dir_ + "/config.json") << text; }
  // A failed read marks the test as failed but still returns "", so the caller's comparison runs
  // instead of touching a missing value.
  std::string read(const std::string& name = "config.json") {
    auto r = ReadFile(dir_ + "/" + name);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }
  // For text that must load cleanly; tests of bad input call Load themselves. The message after <<
  // is evaluated only when the check fails, so l.error is dereferenced only when it is set.
  Config load(const std::string& text) {
    write(text);
    auto l = Load(dir_);
    EXPECT_FALSE(l.error) << l.error->Text();
    return l.config;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from tmp_.
  kms::testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Keeps the order of the list, so one comparison checks which instances exist and how they are
// sorted.
std::vector<std::string> ids(const Config& c) {
  std::vector<std::string> out;
  for (const auto& in : c.Instances) out.push_back(in.ID);
  return out;
}

// Maps success to "", which lets a table state either outcome in a single string.
std::string errText(const Status& s) { return s ? "" : s.error().Text(); }

// Taken from the build settings rather than written out, so the tests hold whichever production
// address was built in.
std::string prodURL() { return NormalizeServerURL(ProdServer()); }

}  // namespace

// A missing file is a normal first start, not an error. The presets are offered but none is
// chosen, so Active and ServerURL stay empty until someone activates one.
TEST_F(ConfigDir, FirstStartGivesDefaultsWithPresetsAndNoActiveInstance) {
  auto l = Load(dir_);
  EXPECT_FALSE(l.error);
  const Config& c = l.config;
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev"}));
  EXPECT_EQ(c.Active, "");
  EXPECT_EQ(c.ServerURL, "");
  EXPECT_EQ(c.Parallel, 2);
  EXPECT_EQ(c.GapThresholdGB, 5);
  EXPECT_EQ(c.ChunkMiB, 50);
  EXPECT_EQ(c.QueueMode, "pipeline");
  EXPECT_EQ(c.HashParallel, 4);
  EXPECT_EQ(c.Order, "ends");
  const auto* prod = c.Instance("prod");
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(prod, nullptr);
  EXPECT_EQ(prod->Name, "PROD");
  EXPECT_EQ(prod->URL, prodURL());
  EXPECT_TRUE(prod->Preset);
  EXPECT_EQ(prod->SSOIssuer, SSOIssuer());
  EXPECT_EQ(prod->SSOClientID, SSOClientID());
  EXPECT_EQ(c.Instance("dev")->URL, NormalizeServerURL(DevServer()));
  EXPECT_FALSE(fs::exists(dir_ + "/config.json")) << "Load must not write";
  EXPECT_TRUE(c.Validate()) << errText(c.Validate());
}

// A stored 0 or "" counts as "not set". This also holds for gap_threshold_gb, so a file with 0
// there reads back as 5 although Validate accepts 0 in memory.
TEST_F(ConfigDir, ZeroValuesReadBackAsDefaults) {
  Config c = load(R"({"parallel":0,"gap_threshold_gb":0,"chunk_mib":0,"queue_mode":"","hash_parallel":0,"order":""})");
  EXPECT_EQ(c.Parallel, 2);
  EXPECT_EQ(c.GapThresholdGB, 5);
  EXPECT_EQ(c.ChunkMiB, 50);
  EXPECT_EQ(c.QueueMode, "pipeline");
  EXPECT_EQ(c.HashParallel, 4);
  EXPECT_EQ(c.Order, "ends");
  // Stored values other than zero are kept, also out of range (Load does not validate).
  c = load(
      R"({"parallel":7,"gap_threshold_gb":0.5,"chunk_mib":300,"queue_mode":"sequential","order":"fifo","unknown":{"x":1}})");
  EXPECT_EQ(c.Parallel, 7);
  EXPECT_EQ(c.GapThresholdGB, 0.5);
  EXPECT_EQ(c.ChunkMiB, 300);
  EXPECT_EQ(c.QueueMode, "sequential");
  EXPECT_EQ(c.Order, "fifo");
}

// Such a file has server_url and user at the top level and no instance list. The address matches
// no preset, so Load makes an instance from it: the trailing slash is dropped, the host with its
// port becomes the name, the first free id is vlastni-1, and the new entry becomes active.
TEST_F(ConfigDir, OlderSingleServerFileGainsActiveInstance) {
  Config c = load(R"({"server_url":"https://media.example.com:8443/","user":"Jana"})");
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev", "vlastni-1"}));
  const auto* in = c.Instance("vlastni-1");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Name, "media.example.com:8443");
  EXPECT_EQ(in->URL, "https://media.example.com:8443");
  EXPECT_FALSE(in->Preset);
  EXPECT_EQ(in->User, "Jana");
  EXPECT_EQ(c.Active, "vlastni-1");
  EXPECT_EQ(c.ServerURL, "https://media.example.com:8443");
  EXPECT_EQ(c.User, "Jana");
}

// The address is written with an extra slash, so it matches the preset only after normalising. The
// user moves into the preset and no third instance appears.
TEST_F(ConfigDir, OlderFileOnPresetAddressActivatesThePreset) {
  Config c = load(R"({"server_url":")" + prodURL() + R"(/","user":"Petr"})");
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev"}));
  EXPECT_EQ(c.Active, "prod");
  EXPECT_EQ(c.Instance("prod")->User, "Petr");
  EXPECT_EQ(c.ServerURL, prodURL());
}

// Plain http to a host that is not loopback fails ValidateServerURL, so no instance is made from
// it. Load still succeeds and keeps the two old top-level values as stored.
TEST_F(ConfigDir, OlderFileWithUnacceptableAddressIsLeftAlone) {
  Config c = load(R"({"server_url":"http://10.0.0.5","user":"Eva"})");
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev"}));
  EXPECT_EQ(c.Active, "");
  EXPECT_EQ(c.ServerURL, "http://10.0.0.5");
  EXPECT_EQ(c.User, "Eva");
}

// Stored presets are matched to the built-in ones by id. What the file says about name and address
// wins; only the absent sign-in fields are filled from the build.
TEST_F(ConfigDir, StoredPresetWithoutIssuerGetsItButKeepsNameAndAddress) {
  Config c = load(R"({"instances":[
      {"id":"vlastni-2","name":"Moje","url":"https://moje.example","sso_user":"x"},
      {"id":"prod","name":"Produkce","url":"https://old.example","preset":true,"user":"Jana"}],
    "active":"prod"})");
  // Stored order first, the missing preset appended.
  EXPECT_EQ(ids(c), (std::vector<std::string>{"vlastni-2", "prod", "dev"}));
  const auto* prod = c.Instance("prod");
  EXPECT_EQ(prod->Name, "Produkce");
  EXPECT_EQ(prod->URL, "https://old.example");
  EXPECT_EQ(prod->SSOIssuer, SSOIssuer());
  EXPECT_EQ(prod->SSOClientID, SSOClientID());
  // A stored user instance takes no field of the presets it replaced in the list.
  const auto* mine = c.Instance("vlastni-2");
  EXPECT_FALSE(mine->Preset);
  EXPECT_EQ(mine->SSOIssuer, "");
  // The file has no top-level server_url or user: both values come from the instance that "active"
  // names.
  EXPECT_EQ(c.ServerURL, "https://old.example");
  EXPECT_EQ(c.User, "Jana");
}

// The counterpart of the test above: sign-in fields present in the file are not replaced by those
// of the build.
TEST_F(ConfigDir, StoredIssuerIsKept) {
  Config c = load(R"({"instances":[{"id":"dev","name":"DEV","url":"https://d.example","preset":true,
      "sso_issuer":"https://sso.example/r","sso_client_id":"own"}]})");
  EXPECT_EQ(c.Instance("dev")->SSOIssuer, "https://sso.example/r");
  EXPECT_EQ(c.Instance("dev")->SSOClientID, "own");
}

// Only the dangling reference is dropped; the top-level address and user stay. Note that vlastni-1
// has the very same address and still is not activated in its place.
TEST_F(ConfigDir, ActiveNamingMissingInstanceIsCleared) {
  Config c = load(R"({"server_url":"https://gone.example","user":"U","active":"vlastni-9",
      "instances":[{"id":"vlastni-1","name":"g","url":"https://gone.example"}]})");
  EXPECT_EQ(c.Active, "");
  EXPECT_EQ(c.ServerURL, "https://gone.example");
  EXPECT_EQ(c.User, "U");
}

// A damaged file is rejected as a whole: the result equals Defaults() and the error carries a
// fixed prefix. A number of the wrong kind counts as damage too, so 5.5 for chunk_mib is refused
// rather than rounded.
TEST_F(ConfigDir, BrokenFilesGiveDefaultsAndAnError) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The last entry is an ordinary literal because a raw string would keep \xff as four characters.
  // Here it is the single byte 0xFF, which cannot occur in UTF-8.
  const Case cases[] = {
      {"syntax", R"({"parallel": )"},
      {"trailing data", R"({} {})"},
      {"wrong type", R"({"parallel":"dva"})"},
      {"fraction for integer", R"({"chunk_mib":5.5})"},
      {"instances not a list", R"({"instances":{"id":"x"}})"},
      {"not an object", R"([1,2])"},
      {"invalid UTF-8", "{\"user\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto l = Load(dir_);
    ASSERT_TRUE(l.error);
    EXPECT_TRUE(l.error->Text().starts_with("config.json je poškozený: ")) << l.error->Text();
    EXPECT_EQ(l.config, Defaults());
  }
}

// A directory under the file's name makes reading fail even for root, which removing permissions
// would not. The error must differ from that of a damaged file, and the case must not pass for a
// missing file, which gives no error.
TEST_F(ConfigDir, UnreadableFileGivesDefaultsAndTheReadError) {
  fs::create_directory(dir_ + "/config.json");
  auto l = Load(dir_);
  ASSERT_TRUE(l.error);
  EXPECT_FALSE(l.error->Text().starts_with("config.json je poškozený")) << l.error->Text();
  EXPECT_EQ(l.config, Defaults());
}

// The exact text fixes the key order, the two-space indent and the final newline. It also fixes
// what is left out: hash_parallel at 0, an empty queue_mode, an empty collection_id and a false
// preset are absent, while an empty server_url is still written.
TEST_F(ConfigDir, SaveWritesIndentedFileInKeyOrder) {
  Config c = Defaults();
  // Removes the presets, whose addresses come from the build and would make the expected text
  // vary.
  c.Instances = {};
  c.GapThresholdGB = 2.5;
  c.HashParallel = 0;
  c.QueueMode = "";
  config::Instance in;
  in.ID = "vlastni-1";
  in.Name = "Ateliér";
  in.URL = "https://a.example";
  in.Project = "p1";
  in.UploadDest =
      UploadDest{.ProjectID = "p1", .CollectionID = "", .Label = "Zakázka", .Supplier = true, .GrantID = "g"};
  c.Instances.push_back(in);
  c.NoThumbnails = true;
  ASSERT_TRUE(Save(dir_, c));
  EXPECT_EQ(read(), R"({
  "server_url": "",
  "parallel": 2,
  "gap_threshold_gb": 2.5,
  "chunk_mib": 50,
  "order": "ends",
  "instances": [
    {
      "id": "vlastni-1",
      "name": "Ateliér",
      "url": "https://a.example",
      "project": "p1",
      "upload_dest": {
        "project_id": "p1",
        "label": "Zakázka",
        "supplier": true,
        "grant_id": "g"
      }
    }
  ],
  "no_thumbnails": true
}
)");
  // A whole number in this floating-point field is written as 5, not 5.0; the comma in the
  // searched text tells the two apart.
  c.GapThresholdGB = 5;
  ASSERT_TRUE(Save(dir_, c));
  EXPECT_NE(read().find("\"gap_threshold_gb\": 5,"), std::string::npos);
}

// Fields are given values other than their defaults on purpose, since a field lost by Save would
// otherwise load back as its default and go unnoticed. The target a/b does not exist yet, so Save
// has to create both levels.
TEST_F(ConfigDir, SaveAndLoadRoundTrip) {
  Config c = Defaults();
  auto id = c.AddInstance("Můj server", "https://m.example/");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c.Activate(*id));
  c.SetUser("Jana Nováková");
  c.Instance(*id)->UploadDest = UploadDest{.ProjectID = "p", .CollectionID = "c", .Label = "L"};
  c.Instance(*id)->SSOUser = "jana";
  c.DownloadDir = "/data/foto";
  c.Order = "small";
  std::string sub = dir_ + "/a/b";
  ASSERT_TRUE(Save(sub, c));
  auto l = Load(sub);
  ASSERT_FALSE(l.error) << l.error->Text();
  EXPECT_EQ(l.config, c);
}

// The second folder sets only its path, which shows that an empty destination and a false
// auto_start write no key. Of the two default instances only dev has folders, so the first and
// last position of the key in the text must be the same.
TEST_F(ConfigDir, WatchFoldersAreWrittenWithTheirInstanceAndReadBack) {
  Config c = Defaults();
  c.Instance("dev")->WatchFolders = {
      WatchFolder{.Path = "/foto/tethered",
                  .UploadDest = UploadDest{.ProjectID = "p", .CollectionID = "c", .Label = "Svatba"},
                  .AutoStart = true},
      WatchFolder{.Path = "/foto/karta"},
  };
  ASSERT_TRUE(Save(dir_, c));
  const std::string text = read();
  EXPECT_NE(text.find(R"("watch_folders": [
        {
          "path": "/foto/tethered",
          "upload_dest": {
            "project_id": "p",
            "collection_id": "c",
            "label": "Svatba"
          },
          "auto_start": true
        },
        {
          "path": "/foto/karta"
        }
      ])"),
            std::string::npos)
      << text;
  auto l = Load(dir_);
  ASSERT_FALSE(l.error) << l.error->Text();
  EXPECT_EQ(l.config, c);
  // An instance without folders writes no key at all.
  EXPECT_EQ(text.find("watch_folders"), text.rfind("watch_folders"));
}

// The wrong type sits one level deeper in each text: the list itself, then an element, then the
// path inside an element.
TEST_F(ConfigDir, WatchFoldersOfTheWrongShapeAreAnError) {
  for (const char* bad : {R"({"instances":[{"id":"x","url":"https://x.example","watch_folders":{}}]})",
                          R"({"instances":[{"id":"x","url":"https://x.example","watch_folders":[3]}]})",
                          R"({"instances":[{"id":"x","url":"https://x.example","watch_folders":[{"path":1}]}]})"}) {
    write(bad);
    EXPECT_TRUE(Load(dir_).error) << bad;
  }
}

TEST_F(ConfigDir, UploadLimitKeysRoundTripAndGiveThePolicy) {
  Config c = Defaults();
  c.Instances = {};
  c.UploadLimitKBps = 500;
  c.UploadSchedule = UploadSchedule{"22:00", "06:30", 100, 0};
  ASSERT_TRUE(Save(dir_, c));
  EXPECT_NE(read().find(R"("upload_limit_kbps": 500,
  "upload_schedule": {
    "day_start": "22:00",
    "day_end": "06:30",
    "day_kbps": 100,
    "night_kbps": 0
  }
})"),
            std::string::npos)
      << read();
  auto l = Load(dir_);
  ASSERT_FALSE(l.error) << l.error->Text();
  EXPECT_EQ(l.config.UploadLimitKBps, 500);
  EXPECT_EQ(l.config.UploadSchedule, c.UploadSchedule);

  // UploadLimit converts the settings to the units of the network layer. Rates are multiplied by
  // 1024, so 500 becomes 512000 and 100 becomes 102400; times become minutes after midnight, so
  // 22:00 is 1320 and 06:30 is 390. With neither setting present the policy equals an empty one.
  net::LimitPolicy p = l.config.UploadLimit();
  EXPECT_EQ(p.rate, 500 * 1024);
  ASSERT_TRUE(p.schedule);
  EXPECT_EQ(*p.schedule, (net::LimitSchedule{22 * 60, 6 * 60 + 30, 100 * 1024, 0}));
  EXPECT_EQ(Defaults().UploadLimit(), net::LimitPolicy{});

  // An explicit null reads as no schedule, whereas text in place of a rate below makes the load
  // fail.
  write(R"({"upload_limit_kbps": 7, "upload_schedule": null})");
  l = Load(dir_);
  ASSERT_FALSE(l.error);
  EXPECT_EQ(l.config.UploadLimitKBps, 7);
  EXPECT_FALSE(l.config.UploadSchedule);
  write(R"({"upload_schedule": {"day_kbps": "fast"}})");
  EXPECT_TRUE(Load(dir_).error);
}

// Neither new nor new/data exists beforehand, so the modes checked here are those Save gives and
// not those of the fixture's directory.
TEST_F(ConfigDir, SaveUsesOwnerOnlyPermissionsAndLeavesNoTemporaryFile) {
  std::string sub = dir_ + "/new/data";
  ASSERT_TRUE(Save(sub, Defaults()));
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. The directory needs the execute
  // bit, hence 0700 here against 0600 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((sub + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(sub + "/config.json.tmp"));
}

// Save goes through config.json.tmp, so when that step fails it must return an error and leave
// config.json byte for byte as it was.
TEST_F(ConfigDir, FailedSaveKeepsTheOldFile) {
  Config c = Defaults();
  c.Parallel = 3;
  ASSERT_TRUE(Save(dir_, c));
  std::string before = read();
  // A directory in the way of the temporary file makes the write fail.
  fs::create_directory(dir_ + "/config.json.tmp");
  // The value differs from the stored 3, so a save that got through in spite of the error would
  // show in the comparison.
  c.Parallel = 1;
  EXPECT_FALSE(Save(dir_, c));
  EXPECT_EQ(read(), before);

  // A data directory below a regular file cannot be created.
  std::ofstream(dir_ + "/plain") << "x";
  EXPECT_FALSE(Save(dir_ + "/plain/sub", c));
}

// Limits are tried on both sides, such as 5 and 200 accepted but 4 and 201 refused. Only one
// message comes back, so the order of the checks is part of what callers see; the last two rows
// fix it.
TEST(ConfigValidate, ChecksEachSettingInOrder) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* want;  // "" means valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"hash_parallel 0 stands for the default", [](Config& c) { c.HashParallel = 0; }, ""},
      {"empty modes",
       [](Config& c) {
         c.QueueMode = "";
         c.Order = "";
       },
       ""},
      {"chunk 5", [](Config& c) { c.ChunkMiB = 5; }, ""},
      {"chunk 200", [](Config& c) { c.ChunkMiB = 200; }, ""},
      {"gap 0", [](Config& c) { c.GapThresholdGB = 0; }, ""},
      {"chunk 4", [](Config& c) { c.ChunkMiB = 4; }, "chunk musí být 5 až 200 MiB"},
      {"chunk 201", [](Config& c) { c.ChunkMiB = 201; }, "chunk musí být 5 až 200 MiB"},
      {"parallel 4", [](Config& c) { c.Parallel = 4; }, "počet souběžných souborů musí být 1 až 3"},
      {"parallel 0", [](Config& c) { c.Parallel = 0; }, "počet souběžných souborů musí být 1 až 3"},
      {"hash_parallel 9", [](Config& c) { c.HashParallel = 9; }, "počet souběžně hashovaných souborů musí být 1 až 8"},
      {"hash_parallel -1", [](Config& c) { c.HashParallel = -1; },
       "počet souběžně hashovaných souborů musí být 1 až 8"},
      {"queue mode", [](Config& c) { c.QueueMode = "parallel"; }, "režim fronty musí být souběžně, nebo postupně"},
      {"order case", [](Config& c) { c.Order = "Ends"; }, "neznámé pořadí souborů"},
      {"gap negative", [](Config& c) { c.GapThresholdGB = -0.1; }, "práh gap analýzy nesmí být záporný"},
      {"upload limit", [](Config& c) { c.UploadLimitKBps = 1000000; }, ""},
      {"upload limit negative", [](Config& c) { c.UploadLimitKBps = -1; },
       "omezení odesílání musí být 0 až 1000000 kB/s"},
      {"schedule over midnight",
       [](Config& c) { c.UploadSchedule = UploadSchedule{"22:00", "06:30", 100, 0}; }, ""},
      {"schedule night limit", [](Config& c) { c.UploadSchedule = UploadSchedule{"08:00", "18:00", 0, 1000001}; },
       "omezení odesílání musí být 0 až 1000000 kB/s"},
      {"schedule time", [](Config& c) { c.UploadSchedule = UploadSchedule{"8:00", "18:00", 1, 1}; },
       "čas \"8:00\" není ve tvaru HH:MM"},
      {"schedule hour", [](Config& c) { c.UploadSchedule = UploadSchedule{"08:00", "24:00", 1, 1}; },
       "čas \"24:00\" není ve tvaru HH:MM"},
      {"schedule empty day", [](Config& c) { c.UploadSchedule = UploadSchedule{"08:00", "08:00", 1, 1}; },
       "denní omezení musí začínat jindy, než končí"},
      {"server first",
       [](Config& c) {
         // Both values are invalid, and the server's message must win over the chunk's.
         c.ServerURL = "ftp://x.example";
         c.ChunkMiB = 1;
       },
       "nepodporované schéma \"ftp\""},
      {"parallel before chunk",
       [](Config& c) {
         // Again two invalid values: the number of parallel files is checked before the chunk
         // size.
         c.Parallel = 9;
         c.ChunkMiB = 1;
       },
       "počet souběžných souborů musí být 1 až 3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each row, so a change made by one case cannot affect the next.
    Config c = Defaults();
    tc.change(c);
    EXPECT_EQ(errText(c.Validate()), tc.want);
  }
}

TEST(ConfigServerURL, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"https://app.example", ""},
      {"HTTPS://App.Example:8443/x", ""},
      {"http://localhost", ""},
      {"http://LocalHost:8080", ""},
      {"http://127.0.0.2", ""},
      {"http://127.255.0.1:9", ""},
      {"http://[::1]:8080", ""},
      {"http://192.168.1.10", "server musí používat https (http jen pro localhost)"},
      {"http://10.0.0.1:8080", "server musí používat https (http jen pro localhost)"},
      {"http://localhost.example.com", "server musí používat https (http jen pro localhost)"},
      {"http://128.0.0.1", "server musí používat https (http jen pro localhost)"},
      {"http://[::2]", "server musí používat https (http jen pro localhost)"},
      {"ftp://files.example", "nepodporované schéma \"ftp\""},
      {"app.example", "adresa serveru \"app.example\" není platná URL"},
      {"https://", "adresa serveru \"https://\" není platná URL"},
      {"", "adresa serveru \"\" není platná URL"},
      {"https://a.example:port", "adresa serveru \"https://a.example:port\" není platná URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    EXPECT_EQ(errText(ValidateServerURL(tc.address)), tc.want);
  }
}

TEST(ConfigServerURL, Loopback) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.0.0.1.nip.io", false},
      {"localhost.", false},
      {"10.0.0.1", false},
      {"::", false},
      {"0127.0.0.1", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(isLoopback(tc.host), tc.want) << tc.host;
}

// Outer spaces and tabs go, then every trailing slash, while a path such as /base stays. " / "
// becomes "/" and then "", so the result can be empty.
TEST(ConfigServerURL, Normalize) {
  EXPECT_EQ(NormalizeServerURL("  https://a.example///  \t"), "https://a.example");
  EXPECT_EQ(NormalizeServerURL("https://a.example/base/"), "https://a.example/base");
  EXPECT_EQ(NormalizeServerURL(" / "), "");
}

// A blank name is replaced by the host and port, in the letter case typed.
TEST(ConfigInstances, AddFindsDuplicatesAndNamesByHost) {
  Config c = Defaults();
  auto id = c.AddInstance("  ", "  https://Media.Example:8443//  ");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "vlastni-1");
  const auto* in = c.Instance(*id);
  EXPECT_EQ(in->Name, "Media.Example:8443");
  EXPECT_EQ(in->URL, "https://Media.Example:8443");
  EXPECT_EQ(c.Active, "") << "adding does not activate";

  // Duplicates are found regardless of letter case and trailing slashes. The message shows the
  // address as typed, only without its final slash.
  auto dup = c.AddInstance("x", "HTTPS://media.example:8443/");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "instance s adresou HTTPS://media.example:8443 už je v seznamu");
  // Compares pointers: the lookup must return the same list entry, not an equal one. On the next
  // line the missing port 8443 makes it a different server.
  EXPECT_EQ(c.InstanceByURL("https://MEDIA.example:8443/ "), c.Instance(*id));
  EXPECT_EQ(c.InstanceByURL("https://media.example"), nullptr);

  auto bad = c.AddInstance("x", "http://192.168.0.2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "server musí používat https (http jen pro localhost)");

  auto named = c.AddInstance("  Ateliér  ", "http://localhost:9000");
  ASSERT_TRUE(named);
  EXPECT_EQ(c.Instance(*named)->Name, "Ateliér");
}

// With 1 and 3 taken the new id is vlastni-2, and after that vlastni-4. Numbering by count would
// have given the first one vlastni-3, which is in use.
TEST(ConfigInstances, NewIdFillsTheFirstGap) {
  Config c = Defaults();
  c.Instances.push_back({.ID = "vlastni-1", .Name = "a", .URL = "https://a.example"});
  c.Instances.push_back({.ID = "vlastni-3", .Name = "c", .URL = "https://c.example"});
  auto id = c.AddInstance("", "https://b.example");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "vlastni-2");
  EXPECT_EQ(c.Instances.back().ID, "vlastni-2");
  id = c.AddInstance("", "https://d.example");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "vlastni-4");
}

// ServerURL and User at the top level mirror the active instance. Activate copies them up, SetUser
// writes both places, and removing the active instance clears them along with Active.
TEST(ConfigInstances, ActivateRemoveAndSetUser) {
  Config c = Defaults();
  auto id = c.AddInstance("", "https://u.example");
  ASSERT_TRUE(id);
  c.Instance(*id)->User = "Karel";

  EXPECT_EQ(errText(c.Activate("nope")), "instance \"nope\" neexistuje");
  ASSERT_TRUE(c.Activate(*id));
  EXPECT_EQ(c.Active, *id);
  EXPECT_EQ(c.ServerURL, "https://u.example");
  EXPECT_EQ(c.User, "Karel");
  EXPECT_EQ(c.ActiveInstance(), c.Instance(*id));

  c.SetUser("Eva");
  EXPECT_EQ(c.User, "Eva");
  EXPECT_EQ(c.Instance(*id)->User, "Eva");

  EXPECT_EQ(errText(c.RemoveInstance("prod")), "předvolenou instanci nelze odebrat");
  EXPECT_EQ(errText(c.RemoveInstance("vlastni-7")), "instance \"vlastni-7\" neexistuje");
  ASSERT_TRUE(c.RemoveInstance(*id));
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev"}));
  EXPECT_EQ(c.Active, "");
  EXPECT_EQ(c.ServerURL, "");
  EXPECT_EQ(c.User, "");

  // Without an active instance SetUser changes only the top-level user.
  c.SetUser("Jan");
  EXPECT_EQ(c.User, "Jan");
  EXPECT_EQ(c.Instance("prod")->User, "");
}

// The removed instance stands before the active one in the list. Active holds an id, so the shift
// in position must not change which server is selected.
TEST(ConfigInstances, RemovingAnInactiveInstanceKeepsOrderAndActive) {
  Config c = Defaults();
  auto a = c.AddInstance("", "https://a.example");
  auto b = c.AddInstance("", "https://b.example");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(c.Activate(*b));
  ASSERT_TRUE(c.RemoveInstance(*a));
  EXPECT_EQ(ids(c), (std::vector<std::string>{"prod", "dev", *b}));
  EXPECT_EQ(c.Active, *b);
  EXPECT_EQ(c.ServerURL, "https://b.example");
}

// The two units differ: the gap threshold counts decimal gigabytes, so 5 is 5000000000, while
// chunks count binary mebibytes, so 50 is 50 * 1048576 = 52428800.
TEST(ConfigSizes, GapThresholdAndChunkBytes) {
  Config c = Defaults();
  EXPECT_EQ(c.GapThresholdBytes(), 5000000000);
  c.GapThresholdGB = 2.5;
  EXPECT_EQ(c.GapThresholdBytes(), 2500000000);
  // This is 1000000001.9 bytes; the fraction is cut off, not rounded up.
  c.GapThresholdGB = 1.0000000019;
  EXPECT_EQ(c.GapThresholdBytes(), 1000000001);
  c.GapThresholdGB = 1e300;  // no overflow however large the setting
  // The value has to be capped before it is converted, because turning a double beyond the range
  // of int64_t into an integer is undefined behaviour in C++.
  EXPECT_EQ(c.GapThresholdBytes(), INT64_MAX);
  EXPECT_EQ(c.ChunkBytes(), 52428800);
  c.ChunkMiB = 5;
  EXPECT_EQ(c.ChunkBytes(), 5242880);
  c.ChunkMiB = 200;
  EXPECT_EQ(c.ChunkBytes(), 209715200);
}

// Environment variables are process-wide; these tests restore what they change.
class ConfigEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      // The text is copied at once, since a later setenv may invalidate the pointer from getenv.
      // An unset variable is kept as nullopt, apart from one set to "", so that TearDown can
      // restore either state.
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kNames); i++) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }
  // nullptr removes the variable and "" sets it to empty; the tables below need both.
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that a test changes must be listed here, or its value would leak into later tests.
  // saved_ holds the old values at the same indexes.
  static constexpr const char* kNames[] = {"KAMVIO_UPLOADER_HOME", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// KAMVIO_UPLOADER_HOME comes first and is used as it stands, even when relative and without a
// subfolder. Then come XDG_CONFIG_HOME, only if absolute, and .config under HOME, each with
// kamvio-uploader appended. An empty variable counts as unset, and the lookup fails when nothing
// usable is left.
TEST_F(ConfigEnv, DataDirectory) {
  struct Case {
    const char* home_var;
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"/srv/kamvio data", "/x", "/home/u", "/srv/kamvio data"},
      {"relative/dir", nullptr, "/home/u", "relative/dir"},
      {"", "/xdg", "/home/u", "/xdg/kamvio-uploader"},
      {nullptr, "/xdg/", "/home/u", "/xdg/kamvio-uploader"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/kamvio-uploader"},
      {nullptr, "relative", "/home/u", "/home/u/.config/kamvio-uploader"},
      {nullptr, "", "/home/u", "/home/u/.config/kamvio-uploader"},
      {nullptr, nullptr, nullptr, nullptr},
      {nullptr, "relative", "", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.home_var ? tc.home_var : "-") + " " + (tc.xdg ? tc.xdg : "-") + " " +
                 (tc.home ? tc.home : "-"));
    set("KAMVIO_UPLOADER_HOME", tc.home_var);
    set("XDG_CONFIG_HOME", tc.xdg);
    set("HOME", tc.home);
    // Each row changes the environment first, so Dir must read it anew on every call; a value kept
    // from the first row would fail the second.
    auto d = Dir();
    if (tc.want) {
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(*d, tc.want);
    } else {
      ASSERT_FALSE(d);
      EXPECT_TRUE(d.error().Text().starts_with("adresář pro nastavení nelze určit: ")) << d.error().Text();
    }
  }
}

// A configured folder wins over the default. Without HOME the default falls back to the relative
// folder Kamvio, whereas Dir reports an error when it finds no base.
TEST_F(ConfigEnv, DownloadFolder) {
  set("HOME", "/home/u");
  EXPECT_EQ(DefaultDownloadDir(), "/home/u/Pictures/Kamvio");
  Config c = Defaults();
  EXPECT_EQ(c.DownloadRoot(), "/home/u/Pictures/Kamvio");
  c.DownloadDir = "/mnt/foto";
  EXPECT_EQ(c.DownloadRoot(), "/mnt/foto");
  set("HOME", nullptr);
  EXPECT_EQ(DefaultDownloadDir(), "Kamvio");
}

// The values vary from build to build, so only their form is checked: not empty, and the version
// repeated in the user agent.
TEST(ConfigBuild, SettingsComeFromTheBuild) {
  EXPECT_FALSE(AppVersion().empty());
  EXPECT_EQ(UserAgent(), "kamvio-uploader/" + std::string(AppVersion()));
  EXPECT_FALSE(SourceRevision().empty());
  // The preset servers must themselves be acceptable addresses.
  EXPECT_TRUE(ValidateServerURL(ProdServer()));
  EXPECT_TRUE(ValidateServerURL(DevServer()));
}
