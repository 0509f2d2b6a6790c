/*
 * Runs the intake and the queue commands against a store backed by a real database, and checks the
 * returned counts, the items in memory and the rows in the table. The intake tests build a small
 * tree of files, pass paths to AddPathsTo and compare what the store lists afterwards. The command
 * tests put items straight into the store in a chosen status, then call Retry, Hold, Release or
 * ClearFinished on them. Where the moment of writing matters, a second connection reads the table
 * or installs a trigger that makes the store's writes fail, so memory and disk can be told apart.
 */
#include "syncer/intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <linux/capability.h>
#include <sys/syscall.h>

#include "../state/testutil.h"

namespace kms::syncer {
namespace {

using state::Item;
using state::Status;
namespace fs = std::filesystem;

// While alive, this thread obeys file permissions even when running as root:
// the capabilities that bypass them are dropped from the effective set and
// raised again (from the permitted set) at the end.
class ObeyPermissions {
 public:
  // The header's pid is 0, so both system calls act on the calling thread; the code that must obey
  // permissions has to run on that same thread. Any early return or failed call leaves active_
  // false, which ok() reports for root.
  ObeyPermissions() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &hdr_, data_) != 0) return;
    saved_[0] = data_[0];
    saved_[1] = data_[1];
    // The two capabilities are numbers 1 and 2, so the mask is binary 110 and both bits lie in the
    // first 32-bit word. The permitted set is left alone, otherwise the destructor could not raise
    // them again.
    data_[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &hdr_, data_) == 0;
  }
  ~ObeyPermissions() {
    // Restores only after a successful drop. If capget had failed, saved_ would still be all
    // zeros, and writing that would strip the thread of its capabilities.
    if (active_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  bool ok() const { return ::geteuid() != 0 || active_; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the interface passes 64 capability bits as two structs, so the kernel reads and
  // writes two elements here.
  __user_cap_data_struct data_[2]{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

class IntakeTest : public state::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue("inst");
    root_ = dir_.file("drop");
    fs::create_directories(root_);
  }

  // Writes a file of `size` bytes below root_, making its parent folders, and gives its full path.
  // A second call with the same name replaces the content, which is how a test changes a file
  // already queued.
  std::string put(const std::string& rel, size_t size = 3) {
    std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }

  // Keeps the order of List(), so comparing the result also checks the order in which the files
  // were queued.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& it : st_->List()) out.push_back(it.path);
    return out;
  }

  std::unique_ptr<state::Store> st_;
  std::string root_;
  const state::Dest dest_{"proj", "coll", "Zakázka 1", true};
};

TEST_F(IntakeTest, WalkRules) {
  put("a.jpg", 10);
  put("b.txt");
  put(".hidden/c.jpg");
  put("Thumbs.db");
  put("desktop.INI");
  put(".dot.jpg");
  put("sub/d.MOV", 20);
  put("sub/e.jpg");
  put("sub/.git/f.jpg");
  put("thumbs.db.jpg");
  // Lies beside root_, not below it, so the walk could reach real.jpg only through the links.
  const std::string outside = dir_.file("outside");
  fs::create_directories(outside);
  std::ofstream(outside + "/real.jpg") << "12345";
  fs::create_symlink(outside + "/real.jpg", root_ + "/link-file.jpg");
  fs::create_symlink(outside, root_ + "/link-dir");
  fs::create_symlink(root_ + "/nowhere.jpg", root_ + "/broken.jpg");
  // The pipe has a photo's extension, so its file type alone keeps it out. Opening it for reading
  // would block, as nothing writes to it.
  ASSERT_EQ(::mkfifo((root_ + "/fifo.jpg").c_str(), 0600), 0);

  auto r = AddPathsTo(*st_, {root_}, dest_);
  ASSERT_TRUE(r.ok()) << r.error->Text();
  // Five files are queued and b.txt is the one unsupported. The linked folder, the broken link and
  // the pipe appear in none of the three counts.
  EXPECT_EQ(r.value, (AddResult{5, 0, 1}));
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/a.jpg", root_ + "/link-file.jpg", root_ + "/sub/d.MOV",
                                               root_ + "/sub/e.jpg", root_ + "/thumbs.db.jpg"}));

  auto items = st_->List();
  const Item& a = items[0];
  EXPECT_EQ(a.name, "a.jpg");
  EXPECT_EQ(a.size, 10);
  EXPECT_EQ(a.kind, "photo");
  EXPECT_EQ(a.content_type, "image/jpeg");
  EXPECT_EQ(a.dest, dest_);
  EXPECT_EQ(a.status, Status::Queued);
  struct stat sa {};
  ASSERT_EQ(::stat(a.path.c_str(), &sa), 0);
  // Compares nanoseconds too, so a time cut to whole seconds would fail on most file systems.
  EXPECT_TRUE(a.mod_time.Equal(Time::Unix(sa.st_mtim.tv_sec, sa.st_mtim.tv_nsec)));
  // A link to a file is queued under its own path with the target's size.
  EXPECT_EQ(items[1].name, "link-file.jpg");
  EXPECT_EQ(items[1].size, 5);
  EXPECT_EQ(items[2].kind, "video");
  EXPECT_EQ(items[2].content_type, "video/quicktime");
}

TEST_F(IntakeTest, NamedPathsAreTakenAsGiven) {
  put(".hidden/c.jpg");
  const std::string dot = put(".x.jpg");
  const std::string odd = put("notes.doc");
  // A skipped folder named directly is walked; a skipped name given directly is queued.
  auto r = AddPathsTo(*st_, {root_ + "/.hidden", dot, odd}, dest_);
  ASSERT_TRUE(r.ok());
  // Two added are .hidden/c.jpg and .x.jpg; the one unsupported is notes.doc. The skip rules for
  // names apply to what a walk meets, not to what the caller names.
  EXPECT_EQ(r.value, (AddResult{2, 0, 1}));
  // A link to a folder named directly is walked too.
  fs::create_symlink(root_ + "/.hidden", dir_.file("linked"));
  put(".hidden/g.png");
  r = AddPathsTo(*st_, {dir_.file("linked")}, dest_);
  ASSERT_TRUE(r.ok());
  // Both c.jpg and g.png count as added although c.jpg is already queued under .hidden: the link
  // is not resolved, and the path is part of what makes a file a duplicate.
  EXPECT_EQ(r.value, (AddResult{2, 0, 0}));  // other paths, so other files
  EXPECT_EQ(st_->List().back().path, dir_.file("linked") + "/g.png");
}

TEST_F(IntakeTest, PathsAreMadeAbsoluteAndClean) {
  put("sub/a.jpg");
  auto r = AddPathsTo(*st_, {root_ + "//sub/./../sub/a.jpg"}, dest_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(paths(), std::vector<std::string>{root_ + "/sub/a.jpg"});

  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failed ASSERT returns at once and would leave later tests in a folder that is about
  // to be removed.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  r = AddPathsTo(*st_, {"sub", "sub/a.jpg"}, dest_);
  fs::current_path(cwd);
  ASSERT_TRUE(r.ok()) << r.error->Text();
  // Walking "sub" finds a.jpg once and naming "sub/a.jpg" finds it again; both become the absolute
  // path queued above, hence two duplicates.
  EXPECT_EQ(r.value, (AddResult{0, 2, 0}));  // the same file under its absolute path
}

TEST_F(IntakeTest, DuplicatesAndRequeueAfterFailure) {
  const std::string f = put("a.jpg");
  EXPECT_EQ(AddPathsTo(*st_, {f}, dest_).value, (AddResult{1, 0, 0}));
  EXPECT_EQ(AddPathsTo(*st_, {f}, dest_).value, (AddResult{0, 1, 0}));
  ASSERT_TRUE(st_->Update(st_->List()[0].id, [](Item& it) { it.status = Status::Failed; }).ok());
  // A failed item does not block its file: the intake adds a second item and leaves the failed one
  // in place, so the length becomes 2.
  EXPECT_EQ(AddPathsTo(*st_, {root_}, dest_).value, (AddResult{1, 0, 0}));
  EXPECT_EQ(st_->Len(), 2u);
  // A changed file is a new file.
  put("a.jpg", 99);
  // The path is the same but the size went from 3 to 99 bytes, so the queued item no longer counts
  // as a duplicate.
  EXPECT_EQ(AddPathsTo(*st_, {f}, dest_).value, (AddResult{1, 0, 0}));
}

TEST_F(IntakeTest, ErrorsStopTheIntakeAndKeepWhatWasAdded) {
  const std::string a = put("a.jpg");
  const std::string b = put("b.jpg");
  auto r = AddPathsTo(*st_, {a, root_ + "/missing.jpg", b}, dest_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "stat " + root_ + "/missing.jpg: no such file or directory");
  // The paths are taken in the order given: a.jpg is kept, the missing file ends the intake, and
  // b.jpg is not reached.
  EXPECT_EQ(r.value, (AddResult{1, 0, 0}));
  EXPECT_EQ(paths(), std::vector<std::string>{a});

  // A store write failure stops the intake as well. The item whose row
  // could not be written stays queued in memory, so it counts as added, and
  // its row is written with the next flush.
  state::testing::Peek peek(dbPath());
  // The trigger lives in the database file, so it also hits the store's own connection: inserts
  // abort with the text "full" while reads go on working.
  peek.Exec("CREATE TRIGGER no_inserts BEFORE INSERT ON queue_item BEGIN SELECT RAISE(ABORT, 'full'); END");
  r = AddPathsTo(*st_, {b, put("c.jpg")}, dest_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Text().find("full"), std::string::npos) << r.error->Text();
  EXPECT_EQ(r.value, (AddResult{1, 0, 0}));
  EXPECT_EQ(paths(), (std::vector<std::string>{a, b}));
  peek.Exec("DROP TRIGGER no_inserts");
  ASSERT_TRUE(st_->Flush());
  // The two rows are a.jpg from the first intake and b.jpg, whose insert was refused; c.jpg did
  // not enter the store.
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item"), "2");
}

// In walk order a.jpg comes before the locked folder and z.jpg after it, so one item is kept and
// z.jpg is not reached.
TEST_F(IntakeTest, UnreadableSubfolderStopsTheWalk) {
  put("a.jpg");
  put("m/locked/x.jpg");
  put("z.jpg");
  const std::string locked = root_ + "/m/locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  Outcome<AddResult> r;
  {
    ObeyPermissions obey;
    // GTEST_SKIP returns from the test, so the folder's mode has to be restored here as well;
    // without it an ordinary user could not delete the tree.
    if (!obey.ok()) {
      ::chmod(locked.c_str(), 0700);
      GTEST_SKIP() << "cannot drop the capabilities that bypass file permissions";
    }
    r = AddPathsTo(*st_, {root_}, dest_);
  }
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "open " + locked + ": permission denied");
  EXPECT_EQ(r.value, (AddResult{1, 0, 0}));
  EXPECT_EQ(paths(), std::vector<std::string>{root_ + "/a.jpg"});
}

// ---- commands ----

class CommandTest : public state::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue();
  }
  // Adds an item in the given status and gives its id. The counter makes each path different, so
  // Add does not take it for a duplicate. The offset, upload id and URL are filled in so that a
  // test can see whether a command keeps them.
  std::string add(Status s, bool held = false, std::string sha = {}) {
    Item it = File("/f" + std::to_string(n_++) + ".jpg");
    it.status = s;
    it.held = held;
    it.sha256 = std::move(sha);
    it.offset = 77;
    it.error = s == Status::Failed ? "spadlo to" : "";
    it.upload_id = "up";
    it.tus_url = "https://x/files/1";
    auto added = st_->Add(it);
    EXPECT_TRUE(added.ok() && added.value);
    return st_->List().back().id;
  }
  std::unique_ptr<state::Store> st_;
  int n_ = 0;
};

// A retried item goes to Ready when its sha256 is known and to Queued when it is not; items in the
// other statuses listed stay as they were.
TEST_F(CommandTest, RetryOnlyFailedItems) {
  struct Case {
    Status status;
    std::string sha;
    bool retried;
    Status after;
  };
  const Case cases[] = {
      {Status::Failed, "", true, Status::Queued},  {Status::Failed, "abc", true, Status::Ready},
      {Status::Queued, "", false, Status::Queued}, {Status::Paused, "abc", false, Status::Paused},
      {Status::Done, "abc", false, Status::Done},  {Status::Uploading, "abc", false, Status::Uploading},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(add(c.status, false, c.sha));
  // An id that is not failed retries nothing.
  auto one = Retry(*st_, ids[2], clock_);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value, 0);

  auto all = Retry(*st_, "", clock_);
  ASSERT_TRUE(all.ok());
  // An empty id means all failed items, here the first two cases.
  EXPECT_EQ(all.value, 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto it = st_->Get(ids[i]).value();
    EXPECT_EQ(it.status, cases[i].after);
    if (cases[i].retried) {
      EXPECT_TRUE(it.error.empty());
      // The old error moves from the item into the event, together with the offset reached.
      EXPECT_EQ(it.events.back(), (state::Event{clock_.Now(), "retry", 77, "spadlo to"}));
      EXPECT_EQ(it.upload_id, "up");  // the server upload is resumed later
      EXPECT_EQ(it.offset, 77);
    } else {
      EXPECT_EQ(it.events.back().kind, "added");
    }
  }
  // Retry writes at once.
  Reopen();
  auto reloaded = Queue()->Get(ids[1]).value();
  EXPECT_EQ(reloaded.status, Status::Ready);

  // A single failed item by id.
  st_ = Queue();
  const std::string f = add(Status::Failed);
  add(Status::Failed);
  // The second failed item is left alone on purpose: it is the one the failing write hits further
  // down, at position size - 2.
  EXPECT_EQ(Retry(*st_, f, clock_).value, 1);
  EXPECT_EQ(st_->List().back().status, Status::Failed);

  // A failed write ends the walk; the item it hit is retried in memory (and
  // written with the next flush), so it counts.
  add(Status::Failed);
  state::testing::Peek peek(dbPath());
  peek.Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON queue_item BEGIN SELECT RAISE(ABORT, 'full'); END");
  auto stopped = Retry(*st_, "", clock_);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.value, 1);
  auto items = st_->List();
  EXPECT_EQ(items[items.size() - 2].status, Status::Queued);
  EXPECT_EQ(items.back().status, Status::Failed);  // not reached
  peek.Exec("DROP TRIGGER no_writes");
  ASSERT_TRUE(st_->Flush());
  // Queue() loads another store from the table, so this proves that the flush wrote the row, not
  // just that memory is right.
  EXPECT_EQ(Queue()->Get(items[items.size() - 2].id)->status, Status::Queued);
}

// Hold sets the flag and leaves the status alone; it passes over finished and already held items.
// Release clears the flag, and a paused item also moves on, to Ready with a hash or to Queued
// without one. A finished item stays as it is, even its held flag.
TEST_F(CommandTest, HoldAndRelease) {
  struct Case {
    const char* name;
    Status status;
    bool heldBefore;
    std::string sha;
    bool hold;  // true: Hold, false: Release
    bool changed;
    Status after;
  };
  const Case cases[] = {
      {"hold queued", Status::Queued, false, "", true, true, Status::Queued},
      {"hold uploading keeps status", Status::Uploading, false, "abc", true, true, Status::Uploading},
      {"hold done", Status::Done, false, "abc", true, false, Status::Done},
      {"hold skipped", Status::Skipped, false, "abc", true, false, Status::Skipped},
      {"hold already held", Status::Ready, true, "abc", true, false, Status::Ready},
      {"hold failed", Status::Failed, false, "", true, true, Status::Failed},
      {"release paused without hash", Status::Paused, true, "", false, true, Status::Queued},
      {"release paused with hash", Status::Paused, true, "abc", false, true, Status::Ready},
      {"release ready", Status::Ready, true, "abc", false, true, Status::Ready},
      {"release not held", Status::Paused, false, "", false, false, Status::Paused},
      {"release done", Status::Done, true, "abc", false, false, Status::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = add(c.status, c.heldBefore, c.sha);
    const int64_t saves = st_->Saves();
    // The unknown id stands last in one call and first in the other: it is neither an error nor
    // counted, and does not stop the ids after it.
    auto r = c.hold ? Hold(*st_, {id, "unknown"}, clock_) : Release(*st_, {"unknown", id}, clock_);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.changed ? 1 : 0);
    auto it = st_->Get(id).value();
    EXPECT_EQ(it.status, c.after);
    EXPECT_EQ(it.held, c.changed ? c.hold : c.heldBefore);
    if (c.changed) {
      EXPECT_EQ(it.events.back(), (state::Event{clock_.Now(), c.hold ? "held" : "released", 77, {}}));
      EXPECT_EQ(st_->Saves(), saves + 1);  // flushed before returning
      state::testing::Peek peek(dbPath());
      // After a release the extract gives NULL rather than 0, so a query for unheld rows must not
      // compare with 0.
      EXPECT_EQ(peek.One("SELECT json_extract(data, '$.held') FROM queue_item WHERE id = '" + id + "'"),
                c.hold ? "1" : "NULL");
    }
  }
}

TEST_F(CommandTest, HoldRunsMarkedBetweenTheChangeAndTheFlush) {
  // The service interrupts the running manager from `marked`: by then every
  // item must be held in memory, and nothing may have been written yet.
  const std::string a = add(Status::Queued);
  const std::string b = add(Status::Hashing);
  const std::string done = add(Status::Done);
  const int64_t saves = st_->Saves();
  int calls = 0;
  auto r = Hold(*st_, {a, "unknown", b, done}, clock_, [&](const std::vector<std::string>&) {
    ++calls;
    EXPECT_TRUE(st_->Get(a)->held);
    EXPECT_TRUE(st_->Get(b)->held);
    EXPECT_EQ(st_->Saves(), saves) << "marked ran after the flush";
    state::testing::Peek peek(dbPath());
    // Peek reads the table itself, so the 0 shows that the change exists in memory alone at this
    // point.
    EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item WHERE json_extract(data, '$.held') = 1"), "0");
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(st_->Saves(), saves + 1);  // what reaches the table is unchanged: one flush
  state::testing::Peek peek(dbPath());
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item WHERE json_extract(data, '$.held') = 1"), "2");
}

TEST_F(CommandTest, HoldGivesMarkedOnlyTheItemsItHeld) {
  // What `marked` gets is interrupted: an item passed over (unknown,
  // finished, held already) must not be, or a worker that claims it next
  // would pause an item nobody held.
  const std::string a = add(Status::Queued);
  const std::string done = add(Status::Done);
  const std::string before = add(Status::Ready, true);
  const std::string b = add(Status::Uploading);
  std::vector<std::vector<std::string>> got;
  auto r = Hold(*st_, {a, "unknown", done, before, b}, clock_,
                [&](const std::vector<std::string>& held) { got.push_back(held); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2);
  // One call with both ids, in the order they were given to Hold.
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{a, b}}));
}

TEST_F(CommandTest, ClearFinished) {
  std::vector<std::string> ids;
  for (Status s : {Status::Done, Status::Failed, Status::Skipped, Status::Paused, Status::Queued})
    ids.push_back(add(s));
  const std::string heldDone = add(Status::Done, true);
  auto r = ClearFinished(*st_);
  ASSERT_TRUE(r.ok());
  // The three are the done, the skipped and the held done item: a hold does not protect a finished
  // item. Failed items stay, so they can still be retried.
  EXPECT_EQ(r.value, 3);
  std::vector<Status> left;
  for (const auto& it : st_->List()) left.push_back(it.status);
  EXPECT_EQ(left, (std::vector<Status>{Status::Failed, Status::Paused, Status::Queued}));
  EXPECT_EQ(ClearFinished(*st_).value, 0);
}

TEST(AddResultTest, Json) {
  // Zero counts are written too, so a reader of the JSON finds all three keys.
  EXPECT_EQ(DumpCompact(Json(AddResult{1, 2, 0})), R"({"added":1,"duplicates":2,"unsupported":0})");
}

}  // namespace
}  // namespace kms::syncer
