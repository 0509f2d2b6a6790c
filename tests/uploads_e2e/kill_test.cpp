// The process is killed in the middle of an upload; the next run resumes
// the same server upload from the server's offset.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e.h"

// Kills a real uploader process part way through a file and checks that a second process finishes
// the same server upload. The test fills the queue itself, closes the database, and starts the
// driver against a slowed server. Once enough bytes have arrived it sends SIGKILL, notes the
// server's offset and looks at what the store kept. After the second driver exits, the recorded
// chunks must begin again at exactly that offset.
extern char** environ;

namespace kms::syncer::e2e {
namespace {

using state::Status;

// Starts the driver over `dir`; returns its process id.
pid_t startDriver(const std::string& dir, const std::string& url) {
  std::vector<std::string> args = {UPLOADS_DRIVER, dir, url, kToken};
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // closing null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, UPLOADS_DRIVER, nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  // Also reaps the child. The raw status is returned, to be read with the WIF macros.
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  return st;
}

TEST(Kill, NextRunResumesFromTheServerOffset) {
  auto dir = std::filesystem::temp_directory_path() / ("kms-kill-" + NewID());
  std::filesystem::create_directories(dir);
  devserver::Options so;
  so.chunk_size = 512 << 10;
  devserver::Server srv(so);
  ASSERT_TRUE(srv.Start());
  srv.AddAccount(kToken, account());

  // This is 6295777 bytes, or twelve chunks of 512 KiB and 4321 bytes over. With one chunk per
  // PATCH, nine remain at the 2 MiB mark, and at 150 ms each they outlast the 300 ms wait before
  // the kill.
  std::string data = bytesOf("kill", (6 << 20) + 4321);
  auto path = (dir / "long.mov").string();
  std::ofstream(path, std::ios::binary) << data;
  std::string id;
  {
    auto db = state::OpenDB((dir / "kamvio-sync.db").string());
    ASSERT_TRUE(db);
    auto store = (*db)->Queue("");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Add(itemFor(path)));
    id = (*store)->List().front().id;
    // The queue handle goes before its database, and both are closed before the driver opens the
    // same file.
    store->reset();
    ASSERT_TRUE((*db)->Close());
  }

  // Slow PATCHes, so the kill lands in the middle of the file.
  devserver::Fault slow;
  slow.method = "PATCH";
  slow.path_prefix = "/files/";
  slow.kind = devserver::FaultKind::Delay;
  slow.duration = 150ms;
  slow.times = 0;
  srv.AddFault(slow);

  pid_t pid = startDriver(dir.string(), srv.BaseURL());
  std::string uploadID;
  // Gives up after 2000 rounds of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && uploadID.empty(); i++) {
    for (const auto& u : srv.Uploads())
      if (u.offset >= (2 << 20)) uploadID = u.id;
    if (uploadID.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(uploadID.empty()) << "the upload did not get going";
  std::this_thread::sleep_for(300ms);  // the driver's store flush writes the server upload
  // SIGKILL cannot be caught, so the driver gets no chance to mark the item paused; the store is
  // left as last written.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int st = waitExit(pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  std::this_thread::sleep_for(200ms);  // the server finishes with the broken request
  // Read after the pause above, because bytes still on their way in would raise the offset past
  // the noted value.
  int64_t killedAt = srv.Upload(uploadID)->offset;
  EXPECT_GT(killedAt, 0);
  EXPECT_LT(killedAt, static_cast<int64_t>(data.size()));

  {
    auto db = state::OpenDB((dir / "kamvio-sync.db").string());
    ASSERT_TRUE(db);
    auto store = (*db)->Queue("");
    ASSERT_TRUE(store);
    auto it = (*store)->Get(id);
    ASSERT_TRUE(it);
    // The state an unfinished process leaves behind, which the next run has to recognise.
    EXPECT_EQ(it->status, Status::Uploading);
    EXPECT_EQ(it->upload_id, uploadID);
    store->reset();
    ASSERT_TRUE((*db)->Close());
  }

  srv.ClearFaults();
  pid = startDriver(dir.string(), srv.BaseURL());
  st = waitExit(pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  auto db = state::OpenDB((dir / "kamvio-sync.db").string());
  ASSERT_TRUE(db);
  auto store = (*db)->Queue("");
  ASSERT_TRUE(store);
  auto it = (*store)->Get(id);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->status, Status::Done);
  EXPECT_EQ(it->upload_id, uploadID) << "the same server upload was finished";
  EXPECT_EQ(it->creates, 1);
  bool interrupted = false;
  for (const auto& e : it->events) interrupted |= e.kind == "interrupted";
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(srv.Uploads().size(), 1u);
  auto files = srv.StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, Sha256Hex(data));
  EXPECT_EQ(Sha256Hex(readFile(files[0].path)), Sha256Hex(data));

  // The resumed attempt asked the server first and went on from its offset.
  auto tr = (*store)->Transfers(id);
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->size(), 1u) << "one transfer across the kill";
  auto chunks = (*store)->Chunks(tr->front().id);
  ASSERT_TRUE(chunks);
  // The first "head" record marks where the resumed attempt starts, so what the killed process
  // sent lies before it.
  auto head = std::find_if(chunks->begin(), chunks->end(), [](const state::Chunk& c) { return c.kind == "head"; });
  ASSERT_NE(head, chunks->end());
  EXPECT_EQ(head->offset, killedAt);
  ASSERT_NE(head + 1, chunks->end());
  EXPECT_EQ((head + 1)->offset, killedAt);
  int64_t resent = 0;
  // With a kill at 3145728 bytes the sum must be 6295777 - 3145728 = 3150049; one chunk sent twice
  // would make it larger.
  for (auto c = head; c != chunks->end(); ++c) resent += c->sent;
  EXPECT_EQ(resent, static_cast<int64_t>(data.size()) - killedAt) << "no byte before the offset was sent again";

  // Handles, database and server go before the directory that holds their files.
  store->reset();
  (void)(*db)->Close();
  srv.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kms::syncer::e2e
