// The API client against a scripted HTTP server on 127.0.0.1 (real sockets,
// the real curl transport).
#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kamvio/client.h"
#include "net/curl_transport.h"

using namespace kms;
using namespace kms::kamvio;

namespace {

// The default constructor serves the handler, which declares an answer first and fills it later.
// The other one lets scripts be written as {status, body, type, headers}, with JSON as the type
// when none is given.
struct Answer {
  Answer() = default;
  Answer(int s, std::string b, std::string ct = "application/json", std::map<std::string, std::string> h = {})
      : status(s), body(std::move(b)), content_type(std::move(ct)), headers(std::move(h)) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
};

struct Seen {
  std::string method;
  std::string path;  // as requested, still escaped
  // Holds one value per name, so a repeated header keeps its last value. Lookups here are
  // case-sensitive and must use the spelling that was sent.
  std::map<std::string, std::string> headers;
  std::string body;
};

// An HTTP server that answers each "METHOD path" with a script of answers;
// the last answer of a script repeats. Every request is recorded.
class ScriptServer {
 public:
  ScriptServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        // The handler runs on the server's threads while the test calls Script() and Requests().
        // The lock covers the record and the choice of answer, and is released before the response
        // is filled.
        std::lock_guard lock(mu_);
        // The target is stored raw, while the script is looked up by req.path, which is decoded
        // and has no query. Script keys must therefore use the decoded path.
        Seen s{req.method, req.target, {}, req.body};
        for (const auto& [k, v] : req.headers) s.headers[k] = v;
        // Recorded before the lookup, so a request without a script still counts in Requests().
        seen_.push_back(std::move(s));
        auto it = scripts_.find(req.method + " " + req.path);
        if (it == scripts_.end() || it->second.empty()) {
          a = {500, "no script for " + req.method + " " + req.path, "text/plain"};
        } else {
          a = it->second.front();
          // Stops popping when one answer is left, which makes the last one repeat. With {503,
          // 503, 200} the third call gets 200, and so does each call after it.
          if (it->second.size() > 1) it->second.pop_front();
        }
      }
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      // An empty body skips set_content, so the answer carries no content type either.
      if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
    };
    // Only these methods reach the handler. A client call that used PUT or DELETE would not be
    // recorded without a registration here.
    srv_.Get(".*", handler);
    srv_.Post(".*", handler);
    srv_.Patch(".*", handler);
    // The system picks a free port, so servers in one test do not collide. The constructor returns
    // once the server is running, and a test can send its first request at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptServer() {
    // The thread sits in listen_after_bind() until stop() is called. Joining first would hang.
    srv_.stop();
    thread_.join();
  }

  // Replaces whatever was left of the key's script, but keeps the recorded requests. Tests that
  // loop over cases must compare counts before and after, or count the total.
  void Script(const std::string& key, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    scripts_[key] = std::deque<Answer>(answers.begin(), answers.end());
  }
  // Returns a copy, so the result stays valid while the server goes on recording.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  // Guards scripts_ and seen_.
  std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<Seen> seen_;
};

// Fails the first `failures` round trips with a transport error, then passes
// requests on to the real transport.
class FlakyTransport : public net::Transport {
 public:
  FlakyTransport(int failures, std::shared_ptr<net::Transport> next) : left_(failures), next_(std::move(next)) {}
  Result<net::Response> RoundTrip(const net::Request& req) override {
    // fetch_sub returns the value before the subtraction. With 3 failures the calls see 3, 2 and 1
    // and fail, and the fourth sees 0 and goes through. A failed trip does not reach the server.
    if (left_.fetch_sub(1) > 0) return Fail(Error("spojení přerušeno"));
    return next_->RoundTrip(req);
  }

 private:
  std::atomic<int> left_;
  std::shared_ptr<net::Transport> next_;
};

// Each test gets its own fixture, and with it a fresh server, port and list of waits.
class KamvioClient : public ::testing::Test {
 protected:
  // Builds a new client on each call, all aimed at srv_ and all writing to the same waits_. An
  // empty token makes an anonymous client, and a given transport takes the place of curl.
  Client client(const std::string& token = "tok-1", std::shared_ptr<net::Transport> transport = nullptr) {
    net::Client http;
    http.transport = transport ? transport : net::NewCurlTransport();
    http.timeout = std::chrono::seconds(20);
    auto c = Client::New(srv_.URL(), token, "kamvio-uploader/test", http);
    EXPECT_TRUE(c) << c.error().Text();
    // Waits scaled to milliseconds; the retry numbers are recorded.
    c->SetBackoff([this](int n) {
      // The function holds a pointer to the fixture, so a client must not outlive it. The lock
      // keeps waits_ intact if several threads share a client.
      std::lock_guard lock(mu_);
      waits_.push_back(n);
      return std::chrono::milliseconds(n);
    });
    return *c;
  }
  std::vector<int> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

  ScriptServer srv_;
  std::mutex mu_;
  std::vector<int> waits_;
};

const Answer k503{503, R"({"error":"unavailable","message":"údržba"})"};
const Answer kMe{200, R"({"user":"Jana Nováková"})"};

}  // namespace

// One try and three retries make four requests. The number handed to the backoff function starts
// at 1 and names the coming retry, hence {1, 2, 3}.
TEST_F(KamvioClient, ThreeUnavailableAnswersThenSuccess) {
  srv_.Script("GET /api/v1/uploads/me", {k503, k503, k503, kMe});
  auto me = client().Me(Context::Background());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(*me, "Jana Nováková");
  EXPECT_EQ(srv_.Requests().size(), 4u);
  EXPECT_EQ(waits(), (std::vector<int>{1, 2, 3}));
}

// The fourth answer has its own message, which proves that the error comes from the last try and
// not the first. The success in fifth place must stay unused.
TEST_F(KamvioClient, FourUnavailableAnswersReturnTheLastAPIError) {
  srv_.Script("GET /api/v1/uploads/me",
              {k503, k503, k503, {503, R"({"error":"unavailable","message":"čtvrtá"})"}, kMe});
  auto me = client().Me(Context::Background());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Text(), "Kamvio HTTP 503 unavailable: čtvrtá");
  const auto* api = me.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(srv_.Requests().size(), 4u);
}

// Shows the retry rule by counting requests: 429, 5xx and a 200 that cannot be read are tried four
// times, the other 4xx once. It also fixes the error texts, which differ by whether the answer was
// an API error, a foreign page or empty.
TEST_F(KamvioClient, WhichFailuresAreTriedAgain) {
  struct Case {
    const char* name;
    Answer answer;
    size_t attempts;
    std::string text;
    const Error* sentinel;
  };
  // For 409 the error code picks the sentinel, and "locked" has none. A message without a code
  // leaves a gap before the colon. The proxy page loses its tags and its runs of white space,
  // while a page that is not UTF-8 is treated as having no body.
  const Case cases[] = {
      {"400 once",
       {400, R"({"error":"bad_request","message":"chybí soubor"})"},
       1,
       "Kamvio HTTP 400 bad_request: chybí soubor",
       nullptr},
      {"message without code", {422, R"({"message":"špatně"})"}, 1, "Kamvio HTTP 422 : špatně", nullptr},
      {"401 once",
       {401, R"({"error":"unauthorized"})"},
       1,
       "Kamvio token neplatí — přihlas se znovu (Kamvio HTTP 401 unauthorized)",
       &ErrUnauthorized},
      {"401 without body",
       {401, ""},
       1,
       "Kamvio token neplatí — přihlas se znovu (Kamvio HTTP 401 bez těla odpovědi (detail v Deníku HTTP))",
       &ErrUnauthorized},
      {"409 already_exists",
       {409, R"({"error":"already_exists","message":"máme"})"},
       1,
       "soubor už na serveru je",
       &ErrAlreadyExists},
      {"409 hash_mismatch",
       {409, R"({"error":"hash_mismatch"})"},
       1,
       "server nahlásil jiný SHA-256 než klient",
       &ErrHashMismatch},
      {"409 other", {409, R"({"error":"locked"})"}, 1, "Kamvio HTTP 409 locked", nullptr},
      {"413",
       {413, R"({"error":"too_large"})"},
       1,
       "soubor je pro server příliš velký (Kamvio HTTP 413 too_large)",
       &ErrTooLarge},
      {"429 again", {429, R"({"error":"slow_down"})"}, 4, "Kamvio HTTP 429 slow_down", nullptr},
      {"507 again",
       {507, R"({"error":"storage_full","message":"disk je plný"})"},
       4,
       "Kamvio HTTP 507 storage_full: disk je plný",
       nullptr},
      {"proxy page",
       {502, "<html><body>\n<h1>502 Bad   Gateway</h1>\n<p>nginx</p></body></html>", "text/html"},
       4,
       "Kamvio HTTP 502, odpověď mimo API: 502 Bad Gateway nginx (detail v Deníku HTTP)",
       nullptr},
      {"non-UTF-8 page",
       {502, "\xff\xfe<b>x</b>", "text/html"},
       4,
       "Kamvio HTTP 502 bez těla odpovědi (detail v Deníku HTTP)",
       nullptr},
      {"broken JSON on 200", {200, R"({"user":)"}, 4, "odpověď Kamvio nejde přečíst: ", nullptr},
      {"wrong type on 200", {200, R"({"user":42})"}, 4, "odpověď Kamvio nejde přečíst: ", nullptr},
      {"non-UTF-8 JSON on 200", {200, "{\"user\":\"\xff\"}"}, 4, "odpověď Kamvio nejde přečíst: ", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv_.Script("GET /api/v1/uploads/me", {tc.answer});
    // Requests pile up over the loop, so the count for this case is a difference.
    size_t before = srv_.Requests().size();
    auto me = client().Me(Context::Background());
    ASSERT_FALSE(me);
    // What follows this prefix is the parser's own wording, so just the start is compared.
    if (tc.text.ends_with(": ") && tc.text.starts_with("odpověď"))
      EXPECT_TRUE(me.error().Text().starts_with(tc.text)) << me.error().Text();
    else
      EXPECT_EQ(me.error().Text(), tc.text);
    if (tc.sentinel) {
      // The sentinel must be found even where the text carries the HTTP details as well.
      EXPECT_TRUE(me.error().Is(*tc.sentinel));
    }
    EXPECT_EQ(srv_.Requests().size() - before, tc.attempts);
  }
}

TEST_F(KamvioClient, ProxyPageExcerptIsCutAt160Characters) {
  std::string words;
  // Each span gives "slovo" and a space, six characters, so sixty of them run well past the limit.
  for (int i = 0; i < 60; i++) words += "<span>slovo</span>\n";
  srv_.Script("GET /api/v1/uploads/me", {{502, "<html>" + words + "</html>", "text/html"}});
  auto c = client();
  c.SetBackoff(nullptr);
  auto me = c.Me(Context::Background());
  ASSERT_FALSE(me);
  const auto* api = me.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Body.substr(0, 12), "slovo slovo ");
  EXPECT_TRUE(api->Body.ends_with("…"));
  // The text is ASCII, so 160 characters are 160 bytes: 26 times "slovo " makes 156, then "slov".
  // The ellipsis adds its three UTF-8 bytes on top of the limit.
  EXPECT_EQ(api->Body.size(), 160 + std::string("…").size());
}

TEST_F(KamvioClient, TransportErrorsAreTriedAgain) {
  srv_.Script("GET /api/v1/uploads/me", {kMe});
  // Three failures use up the three retries, so the fourth try is the first to reach the server.
  // That is why one request stands beside three waits.
  auto flaky = std::make_shared<FlakyTransport>(3, net::NewCurlTransport());
  auto me = client("tok", flaky).Me(Context::Background());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(srv_.Requests().size(), 1u);
  EXPECT_EQ(waits(), (std::vector<int>{1, 2, 3}));

  // A hundred failures outlast the four tries, so the transport's own error must come back, with
  // some context in front of it.
  auto dead = std::make_shared<FlakyTransport>(100, net::NewCurlTransport());
  auto failed = client("tok", dead).Me(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().ends_with(": spojení přerušeno")) << failed.error().Text();
}

TEST_F(KamvioClient, CancellationDuringTheWaitEndsAtOnce) {
  srv_.Script("GET /api/v1/uploads/me", {k503});
  auto c = client();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from inside the backoff function, just before the wait starts, and then asks for an
  // hour. If the wait did not watch the context, the test would hang here.
  c.SetBackoff([cancel = cancel](int) {
    cancel();
    return std::chrono::hours(1);
  });
  auto me = c.Me(ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(ErrCanceled)) << me.error().Text();
  // Cancellation replaces the 503 that led to the wait, so no APIError may be found in the error.
  EXPECT_EQ(me.error().As<APIError>(), nullptr);
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

TEST_F(KamvioClient, AnAlreadyCancelledContextSendsNothingUseful) {
  srv_.Script("GET /api/v1/uploads/me", {kMe});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // Fixes the kind of error alone. The number of requests is not checked.
  auto me = client().Me(ctx);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Is(ErrCanceled)) << me.error().Text();
}

TEST_F(KamvioClient, RequestHeaders) {
  srv_.Script("GET /api/v1/uploads/me", {kMe});
  srv_.Script("POST /api/v1/uploads/abc/complete", {{200, R"({"status":"done"})"}});
  ASSERT_TRUE(client().Me(Context::Background()));
  ASSERT_TRUE(client("").Complete(Context::Background(), "abc", "00ff"));
  auto reqs = srv_.Requests();
  // Must hold before reqs is indexed. The order is known because the two calls above run one after
  // the other.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["Authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0].headers["Accept"], "application/json");
  EXPECT_EQ(reqs[0].headers["User-Agent"], "kamvio-uploader/test");
  // Uses count() because operator[] would add the missing header to the map.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 0u) << "no body, no content type";
  // An anonymous client sends no Authorization at all.
  EXPECT_EQ(reqs[1].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].headers["Content-Type"], "application/json");
  EXPECT_EQ(reqs[1].body, R"({"sha256":"00ff"})");
}

TEST_F(KamvioClient, OversizedAnswerIsCutAndFailsToParse) {
  // The text around the x's adds 11 bytes to kMaxAnswerBytes. A reader that stops at the limit
  // loses the closing quote and brace, and what is left is not valid JSON.
  std::string big = R"({"user":")" + std::string(kMaxAnswerBytes, 'x') + R"("})";
  srv_.Script("GET /api/v1/uploads/me", {{200, big}});
  auto c = client();
  c.SetBackoff(nullptr);
  auto me = c.Me(Context::Background());
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().Text().starts_with("odpověď Kamvio nejde přečíst: ")) << me.error().Text();
}

// For Me() a 204 with no body is a success with an empty name. Health() treats the same answer as
// a failure.
TEST_F(KamvioClient, EmptySuccessBodyIsAnEmptyAnswer) {
  srv_.Script("GET /api/v1/uploads/me", {{204, ""}});
  auto me = client().Me(Context::Background());
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(*me, "");
}

TEST_F(KamvioClient, CheckSendsBatchesOf500AndMergesLowerCase) {
  srv_.Script("POST /api/v1/uploads/check",
              {{200, R"({"known":["AA00"]})"}, {200, R"({"known":["bb11","aa00"]})"}, {200, R"({"known":null})"}});
  std::vector<FileRef> refs;
  // The index serves as both hash and size, so a reference found in a request tells its place in
  // the list.
  for (int i = 0; i < 1200; i++) refs.push_back({fmt::format("{:064x}", i), i});
  auto known = client().Check(Context::Background(), refs);
  ASSERT_TRUE(known) << known.error().Text();
  // "AA00" and "aa00" from two batches merge into one entry, and "known": null counts as an empty
  // list.
  EXPECT_EQ(*known, (std::set<std::string>{"aa00", "bb11"}));

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) {
    auto j = ParseJson(r.body);
    ASSERT_TRUE(j);
    sizes.push_back((*j)["files"].size());
  }
  // 1200 references split into 500, 500 and 200.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  // Consecutive batches, in order, with the request keys.
  auto second = *ParseJson(reqs[1].body);
  EXPECT_EQ(second["files"][0], (Json{{"sha256", refs[500].SHA256}, {"size", 500}}));
  // The last size is 1199, so the final short batch runs to the end of the list.
  EXPECT_EQ((*ParseJson(reqs[2].body))["files"].back()["size"], 1199);
}

TEST_F(KamvioClient, CheckStopsAtTheFirstFailingBatch) {
  srv_.Script("POST /api/v1/uploads/check",
              {{200, R"({"known":["aa"]})"}, {400, R"({"error":"too_many"})"}, {200, R"({"known":[]})"}});
  // 1001 references need three batches. The second gets a 400, which is not retried, so two
  // requests are seen and the "aa" from the first batch is not returned.
  std::vector<FileRef> refs(1001, FileRef{"aa", 1});
  auto known = client().Check(Context::Background(), refs);
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().Text(), "Kamvio HTTP 400 too_many");
  EXPECT_EQ(srv_.Requests().size(), 2u);

  // No references, no request.
  ScriptServer quiet;
  auto c = Client::New(quiet.URL(), "t", "");
  ASSERT_TRUE(c);
  auto none = c->Check(Context::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(quiet.Requests().empty());
}

TEST_F(KamvioClient, CreateUploadChecksTheAnswer) {
  // Lies on the test server's own host and port, which the token check at the end of this test
  // relies on.
  const std::string tus = srv_.URL() + "/files/u1";
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // "" when accepted
  };
  // An upload needs an id, a URL and a known target, and the error quotes the target it got, even
  // an empty one. A URL that does not parse has its own message. The stream row is accepted
  // although its URL is on another host.
  const Case cases[] = {
      {"tus",
       R"({"upload_id":"u1","target":"tus","tus_url":")" + tus +
           R"(","expires_at":"2024-05-01T10:00:00+02:00","chunk_size":1048576})",
       ""},
      {"stream", R"({"upload_id":"u1","target":"stream","tus_url":"https://store.example/put?sig=1"})", ""},
      {"no id", R"({"target":"tus","tus_url":")" + tus + R"("})", "server vrátil neúplný upload (target \"tus\")"},
      {"no url", R"({"upload_id":"u1","target":"tus"})", "server vrátil neúplný upload (target \"tus\")"},
      {"unknown target", R"({"upload_id":"u1","target":"ftp","tus_url":"x"})",
       "server vrátil neúplný upload (target \"ftp\")"},
      {"empty answer", "", "server vrátil neúplný upload (target \"\")"},
      {"bad url", R"({"upload_id":"u1","target":"tus","tus_url":"http://[::1"})", "server vrátil neplatnou tus_url"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv_.Script("POST /api/v1/uploads", {{200, tc.body}});
    auto up = client().CreateUpload(
        Context::Background(),
        {.Name = "a.jpg", .Size = 3, .SHA256 = "abc", .MediaType = "photo", .ContentType = "image/jpeg"});
    if (tc.err.empty()) {
      ASSERT_TRUE(up) << up.error().Text();
      EXPECT_EQ(up->ID, "u1");
    } else {
      ASSERT_FALSE(up);
      EXPECT_EQ(up.error().Text(), tc.err);
      // The parsed answer travels with the error.
      ASSERT_NE(up.error().As<Upload>(), nullptr);
    }
  }
  auto reqs = srv_.Requests();
  // Compared as text, so the order of the keys is part of the check.
  EXPECT_EQ(reqs[0].body,
            R"({"name":"a.jpg","size":3,"sha256":"abc","media_type":"photo","content_type":"image/jpeg"})");

  // The loop ended with the bad URL scripted, so the first row is put back. It is the one with an
  // expiry time and a chunk size.
  srv_.Script("POST /api/v1/uploads", {{200, cases[0].body}});
  auto up = client().CreateUpload(Context::Background(), {});
  ASSERT_TRUE(up);
  // The +02:00 offset must survive parsing and printing rather than turn into UTC.
  EXPECT_EQ(up->ExpiresAt.Format(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(up->ChunkSize, 1048576);
  // The upload on the server's own host gets the token for tus.
  auto h = client().TusHeader(*up);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Get("Authorization"), "Bearer tok-1");
}

TEST_F(KamvioClient, CreateUploadSentinels) {
  srv_.Script("POST /api/v1/uploads", {{409, R"({"error":"already_exists"})"}});
  auto up = client().CreateUpload(Context::Background(), {});
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().Is(ErrAlreadyExists));
}

// The script key holds the decoded id, while the recorded path shows what was sent. The slash
// inside "a b/c" travels as %2F, so it does not split the path into one more segment.
TEST_F(KamvioClient, CompleteEscapesTheUploadId) {
  srv_.Script("POST /api/v1/uploads/a b/c/complete",
              {{200, R"({"status":"completed","media_id":"m1","photo_id":"p1"})"}});
  auto res = client().Complete(Context::Background(), "a b/c", "ff");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->Status, "completed");
  EXPECT_EQ(res->MediaID, "m1");
  EXPECT_EQ(res->PhotoID, "p1");
  EXPECT_EQ(srv_.Requests().at(0).path, "/api/v1/uploads/a%20b%2Fc/complete");

  srv_.Script("POST /api/v1/uploads/u/complete", {{409, R"({"error":"hash_mismatch"})"}});
  auto bad = client().Complete(Context::Background(), "u", "ff");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrHashMismatch));
}

TEST_F(KamvioClient, AnnounceAndUpdate) {
  srv_.Script("POST /api/v1/uploads/announce", {{200, R"({"files":[{"ref":"i1","upload_id":"u1","status":"announced"},
                                  {"ref":"i2","status":"rejected","message":"nepodporovaný typ"}]})"}});
  srv_.Script("PATCH /api/v1/uploads/announce", {{200, R"({"files":[{"upload_id":"u1","status":"announced"}]})"}});
  // The second file has no modification time. The first uses Unix time 0, which must be sent as
  // 1970-01-01T00:00:00Z and not be taken for a missing value.
  std::vector<AnnounceFile> files = {
      {.Ref = "i1", .Name = "a.jpg", .Size = 1, .ModifiedAt = Time::Unix(0), .MediaType = "photo"},
      {.Ref = "i2", .Name = "b.xyz", .Size = 2, .MediaType = "photo"}};
  auto res = client().Announce(Context::Background(), files);
  ASSERT_TRUE(res) << res.error->Text();
  ASSERT_EQ(res.value.size(), 2u);
  EXPECT_EQ(res.value[0].UploadID, "u1");
  // A rejected file does not fail the call. It comes back as an entry of its own, and the server's
  // message becomes the text.
  EXPECT_EQ(RejectText(res.value[1]), "nepodporovaný typ");

  auto upd = client().UpdateAnnounced(Context::Background(), {{.UploadID = "u1", .SHA256 = "ab"}});
  ASSERT_TRUE(upd) << upd.error->Text();
  ASSERT_EQ(upd.value.size(), 1u);

  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ((*ParseJson(reqs[0].body))["files"][0]["modified_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(reqs[1].method, "PATCH");
  // The update carries just the two members that were set.
  EXPECT_EQ(reqs[1].body, R"({"files":[{"upload_id":"u1","sha256":"ab"}]})");
}

TEST_F(KamvioClient, AnnounceLimitsAndUnsupportedServers) {
  auto c = client();
  auto none = c.Announce(Context::Background(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value.empty());
  // 101 files are one over the limit, and the error names both numbers. Updates have the same
  // limit, and the empty request list below shows that nothing was sent.
  auto tooMany = c.Announce(Context::Background(), std::vector<AnnounceFile>(101));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error->Text(), "dávka ohlášení má 101 souborů, nejvýš 100");
  EXPECT_FALSE(c.UpdateAnnounced(Context::Background(), std::vector<AnnounceUpdate>(101)));
  EXPECT_TRUE(srv_.Requests().empty());

  // Either status means the server does not know this route, and both lead to the same sentinel
  // with the HTTP details in brackets.
  for (int status : {404, 405}) {
    SCOPED_TRACE(status);
    srv_.Script("POST /api/v1/uploads/announce", {{status, R"({"error":"not_found"})"}});
    // Exactly 100 files pass the limit check and go out to the server.
    auto res = c.Announce(Context::Background(), std::vector<AnnounceFile>(100));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error->Is(ErrAnnounceUnsupported));
    EXPECT_EQ(res.error->Text(), fmt::format("server ohlášení souborů nepodporuje (Kamvio HTTP {} not_found)", status));
    EXPECT_TRUE(res.value.empty());
  }
  // A 401 on the same route still means a bad token and must not be read as a missing feature.
  srv_.Script("PATCH /api/v1/uploads/announce", {{401, ""}});
  auto unauth = c.UpdateAnnounced(Context::Background(), {{.UploadID = "u"}});
  ASSERT_FALSE(unauth);
  EXPECT_TRUE(unauth.error->Is(ErrUnauthorized));
  EXPECT_FALSE(unauth.error->Is(ErrAnnounceUnsupported));
}

TEST_F(KamvioClient, AnnounceReadInPartGivesResultsWithTheError) {
  // The second entry does not read: the first one's result comes back
  // together with the error (after the retries a read failure gets).
  srv_.Script("POST /api/v1/uploads/announce",
              {{200, R"({"files":[{"ref":"i1","upload_id":"u1","status":"announced"},{"ref":5}]})"}});
  auto res = client().Announce(Context::Background(), {{.Ref = "i1"}, {.Ref = "i2"}});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error->Text().rfind("odpověď Kamvio nejde přečíst: ", 0), 0u) << res.error->Text();
  // One result, although the same answer was read four times: entries from earlier tries do not
  // add up.
  ASSERT_EQ(res.value.size(), 1u);
  EXPECT_EQ(res.value[0].Ref, "i1");
  EXPECT_EQ(res.value[0].UploadID, "u1");
  EXPECT_EQ(srv_.Requests().size(), 4u);
}

TEST_F(KamvioClient, Health) {
  // Makes a fresh client per call, without a timeout or a backoff of its own.
  auto http = [] {
    net::Client h;
    h.transport = net::NewCurlTransport();
    return h;
  };
  srv_.Script("GET /health", {{200, R"({"version":"1.4.2","rev":"abc123"})"}});
  // The base URL ends in a slash, yet the path must come out as /health with no doubled slash.
  auto info = Health(Context::Background(), srv_.URL() + "/", "ua/1", http());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Version, "1.4.2");
  EXPECT_EQ(info->Rev, "abc123");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/health");
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].headers["User-Agent"], "ua/1");

  struct Case {
    Answer answer;
    std::string want;
  };
  // A missing version and an empty one are the same error. Failure statuses give a short text
  // without the server's code or message, and 204 is one of them. Rows that end in ": " are
  // compared by their start, since a parser's text follows.
  const Case cases[] = {
      {{200, R"({"rev":"x"})"}, "Kamvio /health neuvádí verzi"},
      {{200, R"({"version":""})"}, "Kamvio /health neuvádí verzi"},
      {{200, "<html>ok</html>", "text/html"}, "Kamvio /health: "},
      {{200, ""}, "Kamvio /health: "},
      {{503, R"({"error":"down","message":"x"})"}, "Kamvio HTTP 503 health"},
      {{204, ""}, "Kamvio HTTP 204 health"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    srv_.Script("GET /health", {tc.answer});
    auto r = Health(Context::Background(), srv_.URL(), "", http());
    ASSERT_FALSE(r);
    if (tc.want.ends_with(": "))
      EXPECT_TRUE(r.error().Text().starts_with(tc.want)) << r.error().Text();
    else
      EXPECT_EQ(r.error().Text(), tc.want);
  }
  // No retries for health.
  EXPECT_EQ(srv_.Requests().size(), 1u + std::size(cases));

  // The scheme is refused, here without a client being passed in.
  auto bad = Health(Context::Background(), "ftp://x", "", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nepodporované schéma \"ftp\"");
}

TEST_F(KamvioClient, RedirectToAnotherHostLosesTheToken) {
  // "localhost" and "127.0.0.1" are different hosts for the redirect rule.
  ScriptServer other;
  other.Script("GET /api/v1/uploads/me", {kMe});
  srv_.Script(
      "GET /api/v1/uploads/me",
      {{302, "", "", {{"Location", "http://localhost:" + std::to_string(other.Port()) + "/api/v1/uploads/me"}}}});
  auto me = client("secret-token").Me(Context::Background());
  ASSERT_TRUE(me) << me.error().Text();
  ASSERT_EQ(other.Requests().size(), 1u);
  // The call still succeeds, since the script does not ask for a token. The header's absence has
  // to be checked on the second server's own record.
  EXPECT_EQ(other.Requests()[0].headers.count("Authorization"), 0u);
}

// Eight threads make five calls each on one client, so 40 successes are expected. The threads only
// count, and the check waits until they are joined.
TEST_F(KamvioClient, ConcurrentUseOfOneClient) {
  srv_.Script("GET /api/v1/uploads/me", {kMe});
  Client c = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      for (int k = 0; k < 5; k++)
        if (c.Me(Context::Background())) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 40);
}
