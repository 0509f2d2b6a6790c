/*
 * Exercises the resumable upload client end to end against a scripted in-memory transport, so no
 * test touches the network. A test queues the answers it wants on the fake, runs one upload, then
 * compares the stored bytes, the request order and the values handed to the callbacks. Requests
 * beyond the queued steps are answered by the fake from the data it holds, which is why a script
 * needs to cover just the failing part. The later tests bypass the upload loop and check single
 * requests, error classification, error text and the back-off formula directly.
 */
#include "tus/client.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_tus.h"

namespace kms::tus {
namespace {

using ::testing::ElementsAre;
using testing::FakeTus;
using ::testing::HasSubstr;
using testing::Step;
using testing::StringReaderAt;

// The host is never contacted; the URL matters where it shows up in error text.
const std::string kURL = "https://upload.example.test/files/abc";

// Fixture that records everything the client reports: back-off numbers, per-request stats,
// progress and confirmed offsets. Tests may replace single settings on c or target before calling
// upload().
class UploadTest : public ::testing::Test {
 protected:
  // Table tests call this again for each case, so it has to leave no trace of the previous one:
  // the recordings are emptied and both the fake and the client are new. Headers added to target
  // are not removed, as only its url and observe members are assigned here.
  void SetUp() override {
    backoffs.clear();
    stats.clear();
    progress.clear();
    offsets.clear();
    fake = std::make_shared<FakeTus>();
    net::Client http;
    http.transport = fake;
    c = New(http);
    // Zero means no stall limit: a hanging body then ends only through its context, which the
    // cancellation test relies on.
    c.stall_timeout = Duration::zero();
    // Keeps the failure number passed in and returns a zero delay, so retries run at once and the
    // tests can check the count instead of the time.
    c.backoff = [this](int n) {
      std::lock_guard lk(mu);
      backoffs.push_back(n);
      return Duration::zero();
    };
    target.url = kURL;
    target.observe = [this](const ChunkStat& s) {
      std::lock_guard lk(mu);
      stats.push_back(s);
    };
  }

  // Runs one whole upload. A start of -1 means the offset is unknown and the client asks the
  // server with a HEAD first; any other start used here goes straight to PATCH. The reader lives
  // on this stack frame, so the client must be done with it when Upload returns.
  UploadResult upload(const std::string& file, int64_t chunk, int64_t start, Context ctx = {}) {
    StringReaderAt r(file);
    return c.Upload(
        ctx, target, r, static_cast<int64_t>(file.size()), chunk, start,
        [this](int64_t p) {
          std::lock_guard lk(mu);
          progress.push_back(p);
        },
        [this](int64_t o) { offsets.push_back(o); });
  }

  std::shared_ptr<FakeTus> fake;
  Client c;
  Target target;
  // Taken in the callbacks that fill backoffs, stats and progress. Test bodies read those vectors
  // without it, so they may do so only after upload() has returned.
  std::mutex mu;
  std::vector<int> backoffs;
  std::vector<ChunkStat> stats;
  std::vector<int64_t> progress;
  std::vector<int64_t> offsets;
};

TEST_F(UploadTest, SendsTheFileInChunksAndReportsEveryRequest) {
  // Ten bytes in chunks of 4 give bodies of 4, 4 and 2 bytes, starting at offsets 0, 4 and 8.
  auto r = upload("0123456789", 4, 0);
  // The streamed message is evaluated only when the assertion fails, so err is dereferenced only
  // when it is set.
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(r.offset, 10);
  EXPECT_EQ(fake->data(), "0123456789");
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH", "PATCH", "PATCH"));
  EXPECT_THAT(offsets, ElementsAre(4, 8, 10));
  // Has to stop the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 10);
  // Equal neighbours are allowed: progress may repeat a value but must not fall when nothing
  // fails.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  ASSERT_EQ(stats.size(), 3u);
  struct Want {
    int64_t offset, bytes, new_offset;
  };
  Want want[] = {{0, 4, 4}, {4, 4, 8}, {8, 2, 10}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stats[i].kind, "patch");
    EXPECT_EQ(stats[i].offset, want[i].offset);
    EXPECT_EQ(stats[i].bytes, want[i].bytes);
    EXPECT_EQ(stats[i].sent, want[i].bytes);
    EXPECT_EQ(stats[i].new_offset, want[i].new_offset);
    EXPECT_EQ(stats[i].status, 204);
    EXPECT_EQ(stats[i].proto, "HTTP/1.1");
    EXPECT_EQ(stats[i].err, "");
    EXPECT_FALSE(stats[i].started.IsZero());
  }
}

TEST_F(UploadTest, RequestHeaders) {
  // Added in lower case and read back below as "Authorization", so header names have to match
  // regardless of case.
  target.header.Add("authorization", "Bearer t0k");
  target.header.Add("X-Multi", "a");
  target.header.Add("X-Multi", "b");
  c.user_agent = "kamvio-uploader/0.6.1";
  // The unknown start costs a HEAD, then 6 bytes in chunks of 4 take two PATCHes, hence three
  // calls.
  ASSERT_TRUE(upload("abcdef", 4, -1).ok());
  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method);
    EXPECT_EQ(call.header.Get("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(call.header.Get("Authorization"), "Bearer t0k");
    // Both values must arrive separately and in the order they were added, not joined or
    // overwritten.
    EXPECT_THAT(*call.header.Values("X-Multi"), ElementsAre("a", "b"));
    EXPECT_EQ(call.header.Get("User-Agent"), "kamvio-uploader/0.6.1");
  }
  EXPECT_EQ(calls[0].method, "HEAD");
  EXPECT_EQ(calls[1].header.Get("Upload-Offset"), "0");
  EXPECT_EQ(calls[1].header.Get("Content-Type"), "application/offset+octet-stream");
  EXPECT_EQ(calls[1].content_length, 4);
  EXPECT_EQ(calls[2].header.Get("Upload-Offset"), "4");
  EXPECT_EQ(calls[2].content_length, 2);

  // A User-Agent of the target wins over the client's.
  target.header.Set("User-Agent", "other/1");
  // Empties the server again. It still holds the 6 bytes of the first upload, and a PATCH at
  // offset 0 would be answered with a mismatch.
  fake->setData("");
  ASSERT_TRUE(upload("ab", 4, 0).ok());
  EXPECT_EQ(fake->calls().back().header.Get("User-Agent"), "other/1");
}

TEST_F(UploadTest, NothingLeftToSend) {
  // Start offset equal to the size: no request at all.
  auto r = upload("abc", 2, 3);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.offset, 3);
  EXPECT_TRUE(fake->calls().empty());

  // Unknown start: one HEAD, and the server already has everything.
  fake->setData("abc");
  r = upload("abc", 2, -1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.offset, 3);
  EXPECT_THAT(fake->methods(), ElementsAre("HEAD"));
  // The recordings were not cleared between the two uploads, so the single entry here also shows
  // that the first one reported no offset.
  EXPECT_THAT(offsets, ElementsAre(3));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].kind, "head");
  EXPECT_EQ(stats[0].offset, 3);
  EXPECT_EQ(stats[0].status, 200);
}

// The offset found by the HEAD is reported like a finished chunk: 4 comes from the HEAD, then 8
// and 10 from the two PATCHes.
TEST_F(UploadTest, ResumesFromTheServersOffset) {
  fake->setData("0123");
  auto r = upload("0123456789", 4, -1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake->data(), "0123456789");
  EXPECT_THAT(fake->methods(), ElementsAre("HEAD", "PATCH", "PATCH"));
  EXPECT_THAT(offsets, ElementsAre(4, 8, 10));
}

TEST_F(UploadTest, RejectsANonPositiveChunk) {
  for (int64_t chunk : {0, -5}) {
    auto r = upload("abc", chunk, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(KindOf(*r.err), Kind::Rejected);
    // There is no HTTP part in the text because the check happens before any request is made.
    EXPECT_EQ(r.err->Text(), "tus rejected: chunk musí být kladný");
  }
  EXPECT_TRUE(fake->calls().empty());
}

// The scripted 204 stores the body but carries no Upload-Offset, so the client has to compute 0 +
// 6 = 6 itself. The second PATCH is not scripted and ends at 10.
TEST_F(UploadTest, PatchWithoutOffsetAdvancesByTheChunk) {
  fake->script.push_back(Step("PATCH", 204).NoHeaders().Stores());
  auto r = upload("0123456789", 6, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake->data(), "0123456789");
  EXPECT_THAT(offsets, ElementsAre(6, 10));
  EXPECT_EQ(stats[0].new_offset, 6);
}

// The answer names offset 4, the very offset the PATCH started from. Accepting it would make the
// client send the same chunk over and over, so the upload ends at once and without a retry.
TEST_F(UploadTest, ServerThatDoesNotAdvanceIsRejected) {
  fake->script.push_back(Step("PATCH", 204).Headers({{"Upload-Offset", "4"}}));
  auto r = upload("0123456789", 4, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.offset, 4);
  EXPECT_EQ(KindOf(*r.err), Kind::Rejected);
  EXPECT_EQ(r.err->Text(), "tus rejected: server nepostoupil (offset 4)");
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH"));
}

TEST_F(UploadTest, MalformedOffsetInTheAnswer) {
  // A present but empty header is malformed, not absent.
  for (const char* value : {"12x", ""}) {
    SCOPED_TRACE(value);
    SetUp();
    // The server does store the bytes, yet the client must not count them: its offset stays at 0,
    // no offset is reported and new_offset remains 0.
    fake->script.push_back(Step("PATCH", 200).Headers({{"Upload-Offset", value}}).Stores());
    auto r = upload("0123", 4, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(KindOf(*r.err), Kind::Rejected);
    EXPECT_EQ(r.err->Text(), "tus rejected (HTTP 200): neplatný Upload-Offset v odpovědi");
    EXPECT_TRUE(offsets.empty());
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].status, 200);
    EXPECT_EQ(stats[0].new_offset, 0);
    // The observer sees the same text the caller gets, so a chunk record can be matched with the
    // final error.
    EXPECT_EQ(stats[0].err, r.err->Text());
  }
}

TEST_F(UploadTest, OffsetMismatchResynchronisesWithoutBackoff) {
  // The server already holds 4 bytes that the client does not know about.
  fake->setData("0123");
  auto r = upload("0123456789", 4, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(fake->data(), "0123456789");
  // PATCH at 0 is refused with 409, HEAD returns 4, then the PATCHes go from 4 to 8 and from 8 to
  // 10. No delay is asked for, since waiting would not change the server's offset.
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH", "HEAD", "PATCH", "PATCH"));
  EXPECT_TRUE(backoffs.empty());
  EXPECT_THAT(offsets, ElementsAre(4, 8, 10));
  EXPECT_EQ(stats[0].status, 409);
  EXPECT_THAT(stats[0].err, HasSubstr("offset-mismatch (HTTP 409)"));
}

TEST_F(UploadTest, TransientFailureBacksOffThenHeads) {
  // The server kept 2 of 4 bytes before answering 503: the client resends from its offset.
  fake->script.push_back(Step("PATCH", 503).Stores().Reads(2));
  auto r = upload("0123456789", 4, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(fake->data(), "0123456789");
  EXPECT_THAT(backoffs, ElementsAre(1));
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH", "HEAD", "PATCH", "PATCH"));
  EXPECT_THAT(offsets, ElementsAre(2, 6, 10));
  // Progress may go back after a failure (bytes are resent), never past the size.
  EXPECT_EQ(*std::max_element(progress.begin(), progress.end()), 10);
}

TEST_F(UploadTest, NetworkFailureIsTransient) {
  // A signed upload URL: the error text (which reaches the item, the page and
  // the chunk records) names the request without the signature.
  target.url = kURL + "?key=SECRET&part=2";
  fake->script.push_back(Step("PATCH").Fails("connection reset by peer"));
  auto r = upload("0123", 4, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(backoffs, ElementsAre(1));
  ASSERT_GE(stats.size(), 1u);
  // Status 0 stands for a request that got no HTTP answer.
  EXPECT_EQ(stats[0].status, 0);
  // The value of key is replaced by a percent-encoded placeholder, while the harmless part
  // parameter stays readable. The masking has to cover the URL inside the transport error as well
  // as the client's own text.
  EXPECT_EQ(stats[0].err, "tus transient: Patch \"" + kURL + "?key=%3Cskryto%3E&part=2\": connection reset by peer");
}

// PATCH and HEAD failures share one count per upload; a successful chunk resets it.
TEST_F(UploadTest, RetryBudget) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    bool ok;
    std::vector<int> backoffs;
  };
  Step p503("PATCH", 503);
  Step h503("HEAD", 503);
  Step ok("PATCH");
  Step okHead("HEAD");
  // Joins n copies of the unit, so repeat({p503, okHead}, 12) is 24 steps holding 12 failures.
  auto repeat = [](std::vector<Step> unit, int n) {
    std::vector<Step> out;
    for (int i = 0; i < n; i++) out.insert(out.end(), unit.begin(), unit.end());
    return out;
  };
  // Both ends are included: seq(1, 12) has twelve entries.
  auto seq = [](int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
  };
  std::vector<Case> cases;
  // Twelve failing PATCHes are retried; the thirteenth failure ends the upload.
  cases.push_back({"thirteenth failure is final", repeat({p503, okHead}, 12), false, seq(1, 12)});
  // The last failure ends the upload without asking for a delay, so the expected numbers stop at
  // 12.
  cases.back().script.push_back(p503);
  cases.push_back({"twelve failures then success", repeat({p503, okHead}, 12), true, seq(1, 12)});
  {
    // 12 failures, one good chunk, then 12 failures again: the count restarts.
    auto s = repeat({p503, okHead}, 12);
    // This PATCH stores the first 4 bytes. The failures after it hit the second chunk and are
    // numbered from 1 again.
    s.push_back(ok);
    auto more = repeat({p503, okHead}, 12);
    s.insert(s.end(), more.begin(), more.end());
    auto b = seq(1, 12);
    auto b2 = seq(1, 12);
    b.insert(b.end(), b2.begin(), b2.end());
    cases.push_back({"success resets the count", s, true, b});
  }
  {
    // Failing HEADs after a failing PATCH use the same count; here the
    // thirteenth failure is a HEAD.
    std::vector<Step> s = repeat({p503, h503, okHead}, 5);
    s.push_back(p503);
    s.push_back(h503);
    s.push_back(h503);
    cases.push_back({"HEAD and PATCH share the count", s, false, seq(1, 12)});
  }
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    fake->script.assign(tc.script.begin(), tc.script.end());
    auto r = upload(std::string(8, 'x'), 4, 0);
    // This can fail in either direction, so the message must cope with an upload that succeeded
    // unexpectedly and has no error.
    EXPECT_EQ(r.ok(), tc.ok) << (r.err ? r.err->Text() : "");
    if (!r.ok()) {
      EXPECT_EQ(r.err->Text(), "tus transient (HTTP 503)");
      EXPECT_EQ(KindOf(*r.err), Kind::Transient);
    } else {
      EXPECT_EQ(fake->data(), std::string(8, 'x'));
    }
    EXPECT_EQ(backoffs, tc.backoffs);
    EXPECT_TRUE(fake->unexpected().empty()) << fake->unexpected().front();
  }
}

// None of these is retried: one PATCH, no HEAD, no back-off, and the returned offset is the one
// the upload started with. The 422 case shows that the code in the body decides the kind, not the
// status alone.
TEST_F(UploadTest, FailuresThatEndTheUpload) {
  struct Case {
    Step step;
    Kind kind;
    std::string text;
  };
  Case cases[] = {
      {Step("PATCH", 400), Kind::Rejected, "tus rejected (HTTP 400)"},
      {Step("PATCH", 404), Kind::Gone, "tus gone (HTTP 404)"},
      {Step("PATCH", 413), Kind::TooLarge, "tus too-large (HTTP 413)"},
      {Step("PATCH", 422).Body(R"({"errors":[{"code":10017,"message":"upload nenalezen"}]})"), Kind::Gone,
       "tus gone (HTTP 422, kód 10017): upload nenalezen"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    SetUp();
    // Puts the server at offset 2, matching the start passed to upload() below.
    fake->setData("ab");
    fake->script.push_back(tc.step);
    auto r = upload("abcdef", 4, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.offset, 2);
    EXPECT_EQ(KindOf(*r.err), tc.kind);
    EXPECT_EQ(r.err->Text(), tc.text);
    EXPECT_THAT(fake->methods(), ElementsAre("PATCH"));
    EXPECT_TRUE(backoffs.empty());
  }
}

// A HEAD is judged differently from a PATCH: 400 means gone here but rejected there. A successful
// status still fails when the offset is missing, negative or not a number, because the client
// would not know where to continue.
TEST_F(UploadTest, HeadFailuresAtTheStart) {
  struct Case {
    Step step;
    Kind kind;
    std::string text;
  };
  Case cases[] = {
      {Step("HEAD", 404), Kind::Gone, "tus gone (HTTP 404)"},
      {Step("HEAD", 400), Kind::Gone, "tus gone (HTTP 400)"},
      {Step("HEAD", 410), Kind::Gone, "tus gone (HTTP 410)"},
      {Step("HEAD", 401), Kind::Rejected, "tus rejected (HTTP 401)"},
      {Step("HEAD", 200).NoHeaders(), Kind::Rejected, "tus rejected (HTTP 200): HEAD bez platného Upload-Offset"},
      {Step("HEAD", 204).Headers({{"Upload-Offset", "-1"}}), Kind::Rejected,
       "tus rejected (HTTP 204): HEAD bez platného Upload-Offset"},
      {Step("HEAD", 200).Headers({{"Upload-Offset", "abc"}}), Kind::Rejected,
       "tus rejected (HTTP 200): HEAD bez platného Upload-Offset"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    SetUp();
    fake->script.push_back(tc.step);
    auto r = upload("abcdef", 4, -1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(KindOf(*r.err), tc.kind);
    EXPECT_EQ(r.err->Text(), tc.text);
    EXPECT_THAT(fake->methods(), ElementsAre("HEAD"));
    EXPECT_TRUE(offsets.empty());
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].kind, "head");
    EXPECT_EQ(stats[0].offset, 0);
    EXPECT_EQ(stats[0].status, tc.step.status);
    EXPECT_EQ(stats[0].err, tc.text);
  }
}

TEST_F(UploadTest, HeadResult) {
  // The argument is the total length that this fake reports in its HEAD answer.
  auto fake2 = std::make_shared<FakeTus>(100);
  // Swapping the transport after New() works because the client uses the one its http member holds
  // at the time of the call.
  c.http.transport = fake2;
  fake2->setData("abc");
  auto h = c.Head({}, target);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->offset, 3);
  EXPECT_EQ(h->length, 100);

  fake2->script.push_back(Step("HEAD").Headers({{"Upload-Offset", "7"}, {"Upload-Length", "x"}}));
  h = c.Head({}, target);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->offset, 7);
  // An unreadable length is tolerated and given as -1, whereas an unreadable offset is an error.
  // The offset alone is needed to resume.
  EXPECT_EQ(h->length, -1);

  // One HEAD, no retry, even for a transient answer.
  fake2->script.push_back(Step("HEAD", 503));
  h = c.Head({}, target);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(KindOf(h.error()), Kind::Transient);
  EXPECT_EQ(fake2->calls().size(), 3u);
}

TEST_F(UploadTest, StalledBodyIsCancelledAndTheUploadGoesOn) {
  c.stall_timeout = std::chrono::milliseconds(60);
  // The fake takes 3 of the 10 bytes and then stops reading. With no progress for 60 ms the client
  // cancels the request, treats it as a transient failure and asks for the offset before sending
  // again.
  fake->script.push_back(Step("PATCH").Reads(3).Hangs());
  auto r = upload("0123456789", 10, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(fake->data(), "0123456789");
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH", "HEAD", "PATCH"));
  EXPECT_THAT(backoffs, ElementsAre(1));
  ASSERT_EQ(stats.size(), 3u);
  // sent counts what was really read from the body, bytes what the chunk should have carried, so a
  // stalled request shows the gap.
  EXPECT_EQ(stats[0].sent, 3);
  EXPECT_EQ(stats[0].bytes, 10);
  EXPECT_THAT(stats[0].err, ::testing::StartsWith("tus transient: přenos stál: "));
  EXPECT_EQ(KindOf(kms::Error("x")), Kind::Transient);
  // The request cannot end sooner, because nothing but the stall time-out stops it.
  EXPECT_GE(stats[0].duration, std::chrono::milliseconds(60));
}

TEST_F(UploadTest, WaitingForTheAnswerIsNotAStall) {
  // The body is read at once; the answer then takes longer than the stall
  // time-out. Only the HTTP client's own time-outs apply to that wait.
  class SlowAnswer : public net::Transport {
   public:
    explicit SlowAnswer(std::shared_ptr<FakeTus> f) : f_(std::move(f)) {}
    // Lets the fake consume the body first and only then delays the answer, which separates
    // sending from waiting.
    Result<net::Response> RoundTrip(const net::Request& req) override {
      auto resp = f_->RoundTrip(req);
      // The wait is five times the stall time-out of 30 ms. If the stall timer still ran after the
      // body was read, the request context would be done early, this would fail and the client
      // would retry, so the method list below would be longer.
      if (req.ctx.Done().WaitFor(std::chrono::milliseconds(150))) return Fail(kms::Error("cancelled while waiting"));
      return resp;
    }
    std::shared_ptr<FakeTus> f_;
  };
  c.http.transport = std::make_shared<SlowAnswer>(fake);
  c.stall_timeout = std::chrono::milliseconds(30);
  auto r = upload("0123456789", 10, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH"));
}

TEST_F(UploadTest, CancellationEndsTheUpload) {
  // Cancelled while backing off after a 503.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from inside the back-off call and then asks for 30 seconds. The wait has to watch the
  // context, or the test would sit through the whole delay.
  c.backoff = [&, cancel = cancel](int) {
    cancel();
    return std::chrono::seconds(30);
  };
  fake->script.push_back(Step("PATCH", 503));
  auto r = upload("0123456789", 4, 0, ctx);
  ASSERT_FALSE(r.ok());
  // The caller gets the cancellation, not the 503 that led to the back-off.
  EXPECT_TRUE(r.err->Is(ErrCanceled));
  EXPECT_EQ(r.offset, 0);

  // Cancelled while the body is being read: the context's error, not a retry.
  SetUp();
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  // With the stall limit at zero, the cancel from the other thread is the only thing that can
  // release this request.
  fake->script.push_back(Step("PATCH").Reads(2).Hangs());
  // The pause gives the PATCH time to start and hang. A jthread joins when destroyed, so a failed
  // ASSERT that returns early cannot leave it running.
  std::jthread canceller([&, cancel2 = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel2();
  });
  r = upload("0123456789", 4, 0, ctx2);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(ErrCanceled));
  EXPECT_TRUE(backoffs.empty());
  EXPECT_THAT(fake->methods(), ElementsAre("PATCH"));
}

// Calls Patch directly, so each case is a single request without retry. A known code in the body
// outranks the status, as with 10014, which turns a 400 into too-large; with several errors the
// first one counts. Without a usable code the status decides, and an empty errors list falls back
// to the error and message members.
TEST(PatchTest, ClassifiesErrorBodies) {
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::string text;
  };
  Case cases[] = {
      {422, R"({"errors":[{"code":10017,"message":"upload neexistuje"}]})", Kind::Gone,
       "tus gone (HTTP 422, kód 10017): upload neexistuje"},
      {422, R"({"errors":[{"code":10029,"message":"špatný offset"},{"code":1}]})", Kind::OffsetMismatch,
       "tus offset-mismatch (HTTP 422, kód 10029): špatný offset"},
      {400, R"({"errors":[{"code":10014,"message":"moc velké"}]})", Kind::TooLarge,
       "tus too-large (HTTP 400, kód 10014): moc velké"},
      {409, "", Kind::OffsetMismatch, "tus offset-mismatch (HTTP 409)"},
      {403, "", Kind::Gone, "tus gone (HTTP 403)"},
      {410, "", Kind::Gone, "tus gone (HTTP 410)"},
      {413, "", Kind::TooLarge, "tus too-large (HTTP 413)"},
      {429, "", Kind::Transient, "tus transient (HTTP 429)"},
      {502, "<html>bad gateway</html>", Kind::Transient, "tus transient (HTTP 502)"},
      {400, R"({"error":"bad_request","message":"chybí hlavička"})", Kind::Rejected,
       "tus rejected (HTTP 400): bad_request: chybí hlavička"},
      {400, R"({"errors":[],"error":"x","message":"y"})", Kind::Rejected, "tus rejected (HTTP 400): x: y"},
      // A member of the wrong type makes the body unreadable.
      {422, R"({"errors":[{"code":"10017"}]})", Kind::Rejected, "tus rejected (HTTP 422)"},
      {401, "not json", Kind::Rejected, "tus rejected (HTTP 401)"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto fake = std::make_shared<FakeTus>();
    fake->script.push_back(Step("PATCH", tc.status).Body(tc.body));
    net::Client http;
    http.transport = fake;
    Client c = New(http);
    StringReaderAt r("abcd");
    // The target has no headers and no observer, and the progress callback is null: all three are
    // optional.
    auto p = c.Patch({}, Target{kURL, {}, {}}, r, 0, 4, nullptr);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(KindOf(p.error()), tc.kind);
    EXPECT_EQ(p.error().Text(), tc.text);
    // The returned error is the general type. The tus error with its status has to be recoverable
    // from it, since callers cannot get the status from the text reliably.
    const Error* te = As<Error>(p.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->status, tc.status);
  }
}

TEST(PatchTest, ErrorBodyBeyondTheReadLimitIsNotParsed) {
  // The code sits past the first 8192 bytes: the cut body is no JSON.
  std::string body = R"({"pad":")" + std::string(9000, 'x') + R"(","errors":[{"code":10017}]})";
  auto fake = std::make_shared<FakeTus>();
  fake->script.push_back(Step("PATCH", 422).Body(body));
  net::Client http;
  http.transport = fake;
  Client c = New(http);
  StringReaderAt r("abcd");
  auto p = c.Patch({}, Target{kURL, {}, {}}, r, 0, 4, nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(KindOf(p.error()), Kind::Rejected);
}

// The initialisers are kind, status, code, message and cause. The code is printed only inside the
// HTTP part, so with status 0 it disappears from the text. Message and cause follow in that order,
// each left out when empty, and a kind outside the enum reads as rejected.
TEST(ErrorTest, Text) {
  struct Case {
    Error e;
    std::string text;
  };
  Case cases[] = {
      {{Kind::Transient, 0, 0, "", std::nullopt}, "tus transient"},
      {{Kind::Gone, 404, 0, "", std::nullopt}, "tus gone (HTTP 404)"},
      {{Kind::Gone, 422, 10017, "pryč", std::nullopt}, "tus gone (HTTP 422, kód 10017): pryč"},
      {{Kind::Rejected, 0, 10017, "x", std::nullopt}, "tus rejected: x"},
      {{Kind::Transient, 0, 0, "přenos stál", kms::Error("timeout")}, "tus transient: přenos stál: timeout"},
      {{static_cast<Kind>(9), 500, 0, "", kms::Error("boom")}, "tus rejected (HTTP 500): boom"},
  };
  for (auto& tc : cases) {
    EXPECT_EQ(tc.e.Text(), tc.text);
    kms::Error err = tc.e.ToError();
    EXPECT_EQ(err.Text(), tc.text);
    ASSERT_NE(As<Error>(err), nullptr);
    // The conversion must keep the cause in the chain, or checks such as the one for cancellation
    // would stop working.
    if (tc.e.err) {
      EXPECT_TRUE(err.Is(*tc.e.err));
    }
  }
}

TEST(ErrorTest, KindOf) {
  // An error that is not a tus error counts as transient, so an unknown failure is retried rather
  // than ending the upload.
  EXPECT_EQ(KindOf(kms::Error("plain")), Kind::Transient);
  kms::Error gone = Error{Kind::Gone, 404, 0, "", std::nullopt}.ToError();
  EXPECT_EQ(KindOf(gone), Kind::Gone);
  // Found through wrapping.
  EXPECT_EQ(KindOf(Errorf("nahrávání: {}", gone)), Kind::Gone);
  EXPECT_EQ(String(Kind::OffsetMismatch), "offset-mismatch");
  EXPECT_EQ(String(Kind::TooLarge), "too-large");
  // An unknown value gets the name of the kind that is not retried.
  EXPECT_EQ(String(static_cast<Kind>(-1)), "rejected");
}

// The delay is the base for n up to 1 and doubles with each further failure: n = 6 gives 32 s, n =
// 7 would give 64 s and is capped at 60 s. The case n = 1000 checks that repeated doubling cannot
// overflow before the cap applies.
TEST(BackoffTest, ExpBackoff) {
  using std::chrono::seconds;
  auto b = ExpBackoff(seconds(1), seconds(60));
  struct Case {
    int n;
    Duration want;
  };
  Case cases[] = {{-3, seconds(1)}, {0, seconds(1)},  {1, seconds(1)},   {2, seconds(2)},    {3, seconds(4)},
                  {6, seconds(32)}, {7, seconds(60)}, {13, seconds(60)}, {1000, seconds(60)}};
  for (auto& tc : cases) EXPECT_EQ(b(tc.n), tc.want) << tc.n;
  // The base never exceeds the maximum.
  EXPECT_EQ(ExpBackoff(seconds(5), seconds(2))(1), seconds(2));
}

}  // namespace
}  // namespace kms::tus
