/*
 * Checks how db_->ImportJSON turns a JSON queue file into rows of one instance's queue and then
 * renames the file by appending ".imported". The tests write a file, import it, and compare the
 * returned count or error with what is left on disk and in the queue. The queue is read either
 * through a freshly loaded Queue or through Peek, which runs SQL on the database. The rules under
 * test are that a file's items enter a queue once, however often the import is repeated, and that
 * a failed import leaves the file where it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "state/store.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

// Fixture that adds the writing of import files to DBTest, whose database and temporary folder the
// tests use.
class ImportTest : public DBTest {
 protected:
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // an import can open it. An existing file is truncated, and binary mode keeps the bytes as
  // given.
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Builds one item by joining text, without JSON escaping, so the arguments must hold no quotes
  // or backslashes. An empty id still writes the key, as "id":"", and that is how the tests make
  // items without an id.
  static std::string legacyItem(const std::string& id, const std::string& path, const std::string& status) {
    return R"({"id":")" + id + R"(","path":")" + path +
           R"(","name":"x","size":5,"mod_time":"2024-01-02T03:04:05+01:00",)"
           R"("kind":"photo","content_type":"image/jpeg","status":")" +
           status +
           R"(","dest":{"project_id":"p"},"expires_at":"0001-01-01T00:00:00Z","offset":3,)"
           R"("added_at":"2023-01-01T00:00:00Z","updated_at":"2023-01-02T00:00:00Z",)"
           R"("events":[{"at":"2023-01-01T00:00:00Z","kind":"added"},{"at":"2023-01-02T00:00:00Z","kind":"hash_done"}]})";
  }
};

// A missing file is the normal case of nothing to import: success with a count of 0, not an error.
TEST_F(ImportTest, MissingFileImportsNothing) {
  auto n = db_->ImportJSON("", dir_.file("state.json"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value, 0);
  EXPECT_EQ(Peek(dbPath()).One("SELECT count(*) FROM queue_item"), "0");
}

TEST_F(ImportTest, ImportsOnceInFileOrderAfterExistingItems) {
  // Loaded before the import on purpose: its two items take the first places, and one of them
  // holds an id that the file repeats.
  auto st = Queue("inst");
  ASSERT_TRUE(NoError(st->Add(File("/existing.jpg"))));
  Item queued = File("/already.jpg");
  queued.id = "dup";
  ASSERT_TRUE(NoError(st->Add(queued)));

  const std::string path = dir_.file("state-inst.json");
  // Four entries, of which two count: a1 is new, null is skipped, dup is already in the queue, and
  // the last has no id and gets one. Hence the expected value of 2.
  write(path, R"({"version":2,"items":[)" + legacyItem("a1", "/one.jpg", "ready") + ",null," +
                  legacyItem("dup", "/other.jpg", "queued") + "," + legacyItem("", "/noid.jpg", "failed") + "]}");
  auto n = db_->ImportJSON("inst", path);
  ASSERT_TRUE(n.ok()) << n.error->Text();
  EXPECT_EQ(n.value, 2);
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(FileExists(path + ".imported"));

  // The store loaded before the import does not see it; a fresh load does.
  auto fresh = Queue("inst");
  auto items = fresh->List();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].path, "/existing.jpg");
  // For a repeated id the queue's own item wins: /already.jpg stays and the file's /other.jpg is
  // dropped.
  EXPECT_EQ(items[1].path, "/already.jpg");
  EXPECT_EQ(items[2].path, "/one.jpg");
  EXPECT_EQ(items[3].path, "/noid.jpg");
  EXPECT_EQ(items[3].id.size(), 16u);
  // Imported items keep their status, events, offset and times.
  EXPECT_EQ(items[2].id, "a1");
  EXPECT_EQ(items[2].status, Status::Ready);
  EXPECT_EQ(items[2].offset, 3);
  ASSERT_EQ(items[2].events.size(), 2u);
  EXPECT_EQ(items[2].events[1].kind, "hash_done");
  EXPECT_EQ(items[2].mod_time.Format(), "2024-01-02T03:04:05+01:00");
  EXPECT_EQ(items[2].updated_at.Format(), "2023-01-02T00:00:00Z");
  EXPECT_EQ(items[3].status, Status::Failed);
  Peek peek(dbPath());
  // The two items added earlier come first, so the first imported one continues the sequence at 3.
  EXPECT_EQ(peek.One("SELECT seq FROM queue_item WHERE id = 'a1'"), "3");
  // The column holds the time from the file, not the time of the import.
  EXPECT_EQ(peek.One("SELECT updated_at FROM queue_item WHERE id = 'a1'"), "2023-01-02T00:00:00Z");

  // The second call finds nothing.
  EXPECT_EQ(NoError(db_->ImportJSON("inst", path)), 0);
  EXPECT_EQ(Queue("inst")->Len(), 4u);
}

TEST_F(ImportTest, RepeatedImportAfterFailedRenameAddsNothing) {
  // The file is imported but cannot be renamed (as after a crash between the
  // commit and the rename): the next attempt must not queue its items again,
  // those without an id included.
  const std::string path = dir_.file("state-r.json");
  write(path, R"({"items":[)" + legacyItem("", "/noid1.jpg", "queued") + "," + legacyItem("", "/noid2.jpg", "ready") +
                  "," + legacyItem("r1", "/withid.jpg", "queued") + "]}");
  // A file cannot be renamed onto a directory, so this blocks the rename while leaving the import
  // itself free to succeed.
  std::filesystem::create_directories(path + ".imported/blocker");

  auto first = db_->ImportJSON("r", path);
  ASSERT_FALSE(first.ok());
  // The result carries a value and an error together, so a caller must not read a failure as
  // "nothing was imported".
  EXPECT_EQ(first.value, 3) << "the items are imported; only the rename failed";
  EXPECT_EQ(first.error->Text().rfind("rename " + path, 0), 0u) << first.error->Text();
  EXPECT_TRUE(FileExists(path));
  auto queued = Queue("r")->List();
  ASSERT_EQ(queued.size(), 3u);
  // Two items without ids in one file must not end up with the same id.
  EXPECT_NE(queued[0].id, queued[1].id);
  EXPECT_EQ(queued[0].id.size(), 16u);
  EXPECT_EQ(queued[0].id.find_first_not_of("0123456789abcdef"), std::string::npos) << queued[0].id;

  // Still an error, because the rename is still blocked, but the count is 0: all three items are
  // recognised, including the two whose ids were generated.
  auto again = db_->ImportJSON("r", path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.value, 0);
  std::filesystem::remove_all(path + ".imported");
  // With the way clear, the retry only has the rename left to do, so it succeeds with a count of
  // 0.
  auto last = db_->ImportJSON("r", path);
  ASSERT_TRUE(last.ok()) << last.error->Text();
  EXPECT_EQ(last.value, 0);
  EXPECT_TRUE(FileExists(path + ".imported"));
  auto after = Queue("r")->List();
  ASSERT_EQ(after.size(), 3u);
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].id, queued[i].id);

  // The same file imported into another instance gives its items ids of their own.
  write(path, R"({"items":[)" + legacyItem("", "/noid1.jpg", "queued") + "]}");
  // The earlier run left a file at the ".imported" name, so the rename here has to replace it.
  EXPECT_EQ(NoError(db_->ImportJSON("other", path)), 1);
  EXPECT_NE(Queue("other")->List().at(0).id, queued[0].id);
}

TEST_F(ImportTest, RepeatedImportThroughAnotherSpellingOfThePathAddsNothing) {
  // The first attempt cannot rename the file; the next one reaches the same
  // file through another path to the same directory.
  const std::string real = dir_.file("legacy");
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, dir_.file("linked"));
  struct Case {
    std::string instance, dir;
  };
  // Each spelling leads to the same directory. The instance names differ so that every case starts
  // with its own file and an empty queue.
  const Case cases[] = {
      {"slash", real + "/"},
      {"dot", real + "/./"},
      {"symlink", dir_.file("linked")},
      {"parent", real + "/../legacy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string path = real + "/state-" + c.instance + ".json";
    write(path, R"({"items":[)" + legacyItem("", "/noid1.jpg", "queued") + "," +
                    legacyItem("", "/noid2.jpg", "ready") + "]}");
    std::filesystem::create_directories(path + ".imported/blocker");
    auto first = db_->ImportJSON(c.instance, path);
    ASSERT_FALSE(first.ok());
    ASSERT_EQ(first.value, 2);

    const std::string other = c.dir + "/state-" + c.instance + ".json";
    // Makes sure the other spelling really reaches the file, since a missing file would also give
    // a count of 0.
    ASSERT_TRUE(FileExists(other));
    auto again = db_->ImportJSON(c.instance, other);
    ASSERT_FALSE(again.ok()) << "the rename is still blocked";
    EXPECT_EQ(again.value, 0);
    EXPECT_EQ(Queue(c.instance)->Len(), 2u);
  }
}

// The instance argument decides where items go, not the file name: state.json carries no instance
// name, yet its item lands in "named" and the unnamed queue stays empty.
TEST_F(ImportTest, UnnamedQueueMovesIntoNamedInstance) {
  const std::string path = dir_.file("state.json");
  write(path, R"({"version":1,"items":[)" + legacyItem("u1", "/u.jpg", "done") + "]}");
  EXPECT_EQ(NoError(db_->ImportJSON("named", path)), 1);
  EXPECT_EQ(Queue("named")->Len(), 1u);
  EXPECT_EQ(Queue("")->Len(), 0u);
  EXPECT_EQ(Peek(dbPath()).One("SELECT instance_id FROM queue_item"), "named");
}

TEST_F(ImportTest, CorruptFileStaysInPlace) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text fails at a deeper level: no JSON at all, a wrong top-level type, a wrong type for
  // the list, and a wrong type inside an item.
  const Case cases[] = {
      {"empty", ""},
      {"not an object", "[1,2]"},
      {"items not a list", R"({"items":{}})"},
      {"bad item", R"({"items":[{"size":"big"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("state-x.json");
    write(path, c.text);
    auto n = db_->ImportJSON("x", path);
    ASSERT_FALSE(n.ok());
    // rfind with position 0 tests for a prefix. The message must name the file, while the detail
    // after the colon is left open.
    EXPECT_EQ(n.error->Text().rfind("stav fronty " + path + " je poškozený: ", 0), 0u) << n.error->Text();
    EXPECT_TRUE(FileExists(path));
    EXPECT_FALSE(FileExists(path + ".imported"));
  }
  // Checked once after the loop, so it covers all the cases: none of them left a row behind.
  EXPECT_EQ(Peek(dbPath()).One("SELECT count(*) FROM queue_item"), "0");
}

TEST_F(ImportTest, FailuresKeepTheFile) {
  const std::string path = dir_.file("state-y.json");
  write(path, R"({"items":[)" + legacyItem("y1", "/y.jpg", "queued") + "]}");

  // A corrupt row of the instance fails the load.
  {
    auto st = Queue("y");
    ASSERT_TRUE(NoError(st->Add(File("/old.jpg"))));
  }
  Peek peek(dbPath());
  // Needs no WHERE because the table holds just this one row. The text 'x' is not JSON, so the row
  // cannot be read back as an item.
  peek.Exec("UPDATE queue_item SET data = 'x'");
  auto n = db_->ImportJSON("y", path);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error->Text().rfind("položka fronty je poškozená: ", 0), 0u);
  EXPECT_TRUE(FileExists(path));
  // Removes the corrupt row so that the next failure can come only from the trigger.
  peek.Exec("DELETE FROM queue_item");

  // A failing database write imports nothing.
  peek.Exec("CREATE TRIGGER no_inserts BEFORE INSERT ON queue_item BEGIN SELECT RAISE(ABORT, 'full'); END");
  n = db_->ImportJSON("y", path);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item"), "0");
  peek.Exec("DROP TRIGGER no_inserts");

  // An unreadable file (a folder in its place) is an error, not "missing".
  const std::string dirPath = dir_.file("state-z.json");
  std::filesystem::create_directory(dirPath);
  EXPECT_FALSE(db_->ImportJSON("z", dirPath).ok());

  // With the obstacles gone the same file imports fully, so the failed attempts left nothing
  // behind that makes its item look already imported.
  EXPECT_EQ(NoError(db_->ImportJSON("y", path)), 1);
}

}  // namespace
}  // namespace kms::state
