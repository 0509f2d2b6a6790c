/*
 * Checks a journal that sits between an HTTP client and its transport and records exchanges in
 * memory and as JSON lines in a file, with secrets hidden, while both sides still see the real
 * bytes. The fixture puts it on a fake transport that answers from a handler, and a fake clock,
 * moved by hand, makes times and durations exact. An entry is still running when the headers are
 * in; it is finished and written once the body ends, breaks or is closed, so a test must bring the
 * body to that point before it looks at the file. Counters are kept apart from entries and outlive
 * them.
 */
#include "journal/journal.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"

namespace kms::journal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A response body that fails after its data.
class FailingBody : public net::Body {
 public:
  explicit FailingBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The error comes only after the data has been handed out, and there is no normal end: an
    // empty body fails on its first read.
    if (pos_ >= data_.size()) return Fail(Error("spojení přerušeno"));
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// The transport beneath the journal: reads each request body to its end and
// answers from a handler.
class FakeTransport : public net::Transport {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_fails = false;  // the body breaks after `body`
    // When set, the round trip fails with this text and no response is built; the other fields are
    // then ignored.
    std::optional<std::string> fail;
    std::string proto = "HTTP/1.1";
    // The TLS version as its protocol number, such as 0x0304 for TLS 1.3; 0 stands for a plain
    // connection.
    uint16_t tls = 0;

    // Must be declared because the constructor below suppresses the implicit one, and many
    // handlers fill the fields one by one.
    Answer() = default;
    Answer(int s, std::vector<std::pair<std::string, std::string>> h, std::string b, bool fails = false)
        : status(s), headers(std::move(h)), body(std::move(b)), body_fails(fails) {}
  };
  std::function<Answer(const net::Request&)> handler = [](const net::Request&) { return Answer{}; };
  std::vector<std::string> bodies;  // request bodies as the transport read them

  Result<net::Response> RoundTrip(const net::Request& req) override {
    std::string body;
    if (req.body) {
      // The body is drained before the handler answers, as a real transport would send it. The
      // journal counts sent bytes as they are read, so without this the sent counter would stay at
      // zero.
      auto all = net::ReadAll(*req.body);
      if (all) body = *all;
    }
    {
      // The lock covers only the list, because several threads may be in RoundTrip at once. The
      // handler runs outside it, so one that changes shared state needs its own protection.
      std::lock_guard lk(mu_);
      bodies.push_back(body);
    }
    Answer a = handler(req);
    if (a.fail) return Fail(Error(*a.fail));
    net::Response r;
    r.status = a.status;
    r.proto = a.proto;
    r.tls_version = a.tls;
    for (auto& [k, v] : a.headers) r.header.Add(k, v);
    if (a.body_fails)
      r.body = std::make_unique<FailingBody>(a.body);
    else
      r.body = net::StringBody(a.body);
    r.request = req;
    return r;
  }

 private:
  std::mutex mu_;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is only named here, not created: the journal has to make it, and the
    // memory-only test checks that it does not appear.
    dir = fs::temp_directory_path() / ("kms-journal-" + NewID());
    file = (dir / "data" / "http-journal.jsonl").string();
    fake = std::make_shared<FakeTransport>();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Wraps the fake anew and replaces the fixture's transport, so later requests go to the newest
  // journal. Opening twice in one test reads back the file of the first. The journal gets a
  // pointer to the fixture's clock and must not be used after the fixture is gone.
  std::shared_ptr<Journal> open(int max = 500, bool withFile = true) {
    auto j = Journal::New({max, withFile ? file : "", &clock});
    j->SetServer("https://app.kamvio.cz");
    transport = j->Wrap(fake);
    return j;
  }

  // One exchange through the journal, reading the whole answer.
  Result<std::string> get(const std::string& url, Context ctx = {}) {
    // TRY returns the error from this function at once, so a failed round trip leaves no body to
    // read or close.
    auto req = TRY(net::NewRequest(ctx, "GET", url));
    auto resp = TRY(transport->RoundTrip(req));
    auto body = net::ReadAll(*resp.body);
    // Closed after a failed read too. The entry is finished by then, and the close must not write
    // it a second time.
    resp.body->Close();
    return body;
  }

  std::vector<std::string> fileLines(const std::string& path) const {
    std::vector<std::string> out;
    // A missing file gives an empty list, so tests can check that nothing has been written yet.
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir;
  std::string file;
  FakeClock clock{Time::Unix(1700000000, 0, 3600)};
  std::shared_ptr<FakeTransport> fake;
  std::shared_ptr<net::Transport> transport;
};

TEST_F(JournalTest, RecordsAnExchange) {
  auto j = open();
  fake->handler = [&](const net::Request&) {
    // Time passes while the request is under way: these 42 ms are the duration seen at the
    // headers, and the 8 ms added before the body is read bring it to 50.
    clock.Advance(std::chrono::milliseconds(42));
    return FakeTransport::Answer{
        201, {{"Content-Type", "application/json"}, {"Set-Cookie", "s=1"}}, R"({"id":"p1","token":"t"})"};
  };
  auto req = net::NewRequest({}, "POST", "https://app.kamvio.cz/api/v1/uploads?page=1");
  ASSERT_TRUE(req.has_value());
  req->header.Set("Authorization", "Bearer s3cr3t");
  req->header.Set("Content-Type", "application/json");
  req->SetBody(R"({"name":"a.jpg","password":"x"})");
  auto resp = transport->RoundTrip(*req);
  ASSERT_TRUE(resp.has_value());

  // Headers in, body not yet read: the entry runs.
  auto running = j->Since(0);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].status, 201);
  EXPECT_FALSE(running[0].done);
  EXPECT_EQ(running[0].duration_ms, 42);
  // Only finished entries go to the file; a running one exists in memory alone.
  EXPECT_TRUE(fileLines(file).empty());

  clock.Advance(std::chrono::milliseconds(8));
  auto body = net::ReadAll(*resp->body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, R"({"id":"p1","token":"t"})");  // the caller sees the real body
  resp->body->Close();

  auto e = j->Since(0).at(0);
  EXPECT_EQ(e.id, 1);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.url, "https://app.kamvio.cz/api/v1/uploads?page=1");
  // The scheme stays readable and only the credential is replaced. The marker is Czech for
  // "hidden".
  EXPECT_EQ(e.req_header.at("Authorization"), "Bearer <skryto>");
  EXPECT_EQ(e.req_body, "{\n  \"name\": \"a.jpg\",\n  \"password\": \"<skryto>\"\n}");
  // Sizes count the bytes that travelled, not the indented and redacted text: this body has 31
  // bytes, the answer 23.
  EXPECT_EQ(e.req_size, 31);
  EXPECT_EQ(e.resp_header.at("Set-Cookie"), "<skryto>");
  EXPECT_EQ(e.resp_body, "{\n  \"id\": \"p1\",\n  \"token\": \"<skryto>\"\n}");
  EXPECT_EQ(e.resp_size, 23);
  EXPECT_EQ(e.duration_ms, 50);
  EXPECT_TRUE(e.done);
  EXPECT_EQ(e.time.Format(), "2023-11-14T23:13:20+01:00");
  // The transport beneath got the whole request body.
  EXPECT_THAT(fake->bodies, ElementsAre(R"({"name":"a.jpg","password":"x"})"));

  // Finished once, at the end of the body, though it was also closed.
  auto lines = fileLines(file);
  ASSERT_EQ(lines.size(), 1u);
  // The file holds the same redacted entry as memory, so a secret hidden in one is hidden in the
  // other.
  EXPECT_EQ(lines[0], DumpCompact(ToJson(e)));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("s3cr3t")));
  // Only the owner may read the journal: mode 0600 for the file and 0700 for its directory.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);
}

// What the page and the file receive of a download's redirect to signed
// storage and of an invite redemption that hands out a supplier key.
TEST_F(JournalTest, RedirectTargetsAndSupplierKeysAreHidden) {
  auto j = open();
  fake->handler = [&](const net::Request& req) {
    if (req.url.path == "/api/v1/supplier/redeem")
      return FakeTransport::Answer{
          200, {{"Content-Type", "application/json"}}, R"({"key":"sk_SUPPLIER","grant":{"id":"g1"}})"};
    return FakeTransport::Answer{302,
                                 {{"Location", "https://storage.example.net/b/a.jpg?X-Amz-Signature=SIG"},
                                  {"Content-Location", "/api/v1/x?sig=SIG"}},
                                 ""};
  };
  ASSERT_TRUE(get("https://app.kamvio.cz/api/v1/assets/a1/download").has_value());
  auto req = net::NewRequest({}, "POST", "https://app.kamvio.cz/api/v1/supplier/redeem");
  ASSERT_TRUE(req.has_value());
  req->header.Set("Content-Type", "application/json");
  req->SetBody(R"({"code":"KMV-ABCD-EFGH","device":"pc"})");
  auto resp = transport->RoundTrip(*req);
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(net::ReadAll(*resp->body).has_value());
  resp->body->Close();

  auto all = j->Since(0);
  ASSERT_EQ(all.size(), 2u);
  // The target is on another host than the configured server, so just scheme and host are kept;
  // path and query could both carry access rights.
  EXPECT_EQ(all[0].resp_header.at("Location"), "https://storage.example.net/<skryto>");
  // A relative target is resolved against the request's URL. It is then on the configured server,
  // so the path stays and only the signature's value is replaced, with its angle brackets
  // percent-encoded.
  EXPECT_EQ(all[0].resp_header.at("Content-Location"), "https://app.kamvio.cz/api/v1/x?sig=%3Cskryto%3E");
  // The body is rebuilt with sorted keys: "key" came first in the answer, yet "grant" leads here.
  EXPECT_EQ(all[1].resp_body, "{\n  \"grant\": {\n    \"id\": \"g1\"\n  },\n  \"key\": \"<skryto>\"\n}");
  auto lines = fileLines(file);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("SIG")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("sk_SUPPLIER")));
  }
}

TEST_F(JournalTest, EntryJson) {
  Entry e;
  e.id = 7;
  e.time = Time::Unix(1700000000, 500000000, 7200);
  e.method = "GET";
  e.url = "https://a.cz/x";
  // -1 marks a request body of unknown length. It is written out, unlike the empty headers, bodies
  // and error, which the first expected text leaves out.
  e.req_size = -1;
  e.status = 404;
  e.resp_size = 3;
  e.duration_ms = 12;
  e.done = true;
  EXPECT_EQ(DumpCompact(ToJson(e)),
            R"({"id":7,"time":"2023-11-15T00:13:20.5+02:00","method":"GET","url":"https://a.cz/x","req_size":-1,)"
            R"("status":404,"resp_size":3,"duration_ms":12,"done":true})");
  // Set in the order B, A and expected as A, B: header names are written sorted, so equal entries
  // give equal lines.
  e.req_header = {{"B", "2"}, {"A", "1"}};
  e.req_body = "x";
  e.resp_header = {{"C", "3"}};
  e.resp_body = "y";
  e.error = "chyba";
  EXPECT_EQ(DumpCompact(ToJson(e)),
            R"({"id":7,"time":"2023-11-15T00:13:20.5+02:00","method":"GET","url":"https://a.cz/x",)"
            R"("req_header":{"A":"1","B":"2"},"req_body":"x","req_size":-1,"status":404,"resp_header":{"C":"3"},)"
            R"("resp_body":"y","resp_size":3,"duration_ms":12,"error":"chyba","done":true})");
  auto back = EntryFromJson(ToJson(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(DumpCompact(ToJson(*back)), DumpCompact(ToJson(e)));
  // Escaped characters are read back.
  auto esc = EntryFromJson(Json::parse(R"({"id":1,"url":"\u003cskryto\u003e"})"));
  ASSERT_TRUE(esc.has_value());
  EXPECT_EQ(esc->url, "<skryto>");
}

TEST_F(JournalTest, RequestBodyRecording) {
  auto j = open();
  struct Case {
    const char* name;
    int64_t size;  // body length
    bool replayable;
    std::string type;
    bool recorded;
    int64_t req_size;
  };
  // A body is recorded only when it is replayable, has a textual type and is at most 16384 bytes
  // long; one byte more and it is left out whole, not cut. The size is recorded in either case.
  Case cases[] = {
      {"16384 bytes of JSON", 16384, true, "application/json", true, 16384},
      {"16385 bytes", 16385, true, "application/json", false, 16385},
      {"unknown length", 100, false, "application/json", false, -1},
      {"not replayable", 100, false, "application/json", false, 100},
      {"binary type", 100, true, "application/offset+octet-stream", false, 100},
      {"no type", 100, true, "", false, 100},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A JSON document of exactly tc.size bytes.
    std::string doc = R"({"pad":")" + std::string(static_cast<size_t>(tc.size) - 10, 'a') + R"("})";
    // The JSON around the padding takes 10 bytes, so 16384 bytes need 16374 letters, the number
    // expected again in the recorded text.
    ASSERT_EQ(static_cast<int64_t>(doc.size()), tc.size);
    auto req = net::NewRequest({}, "PUT", "https://app.kamvio.cz/x");
    ASSERT_TRUE(req.has_value());
    if (!tc.type.empty()) req->header.Set("Content-Type", tc.type);
    // A string body can be produced again, so the journal may read a copy. A shared stream can be
    // read once only, and recording it first would take the bytes away from the transport.
    if (tc.replayable)
      req->SetBody(doc);
    else
      req->SetBody(std::shared_ptr<net::Body>(net::StringBody(doc)), tc.req_size);
    // The counters run on through all cases, so only the difference belongs to this one.
    auto before = j->Stats().sent;
    auto resp = transport->RoundTrip(*req);
    ASSERT_TRUE(resp.has_value());
    resp->body->Close();
    auto e = j->Since(0).back();
    EXPECT_EQ(e.req_size, tc.req_size);
    EXPECT_EQ(!e.req_body.empty(), tc.recorded);
    if (tc.recorded) {
      EXPECT_EQ(e.req_body, "{\n  \"pad\": \"" + std::string(16374, 'a') + "\"\n}");
    }
    // The request's own body went whole to the transport and was counted.
    EXPECT_EQ(fake->bodies.back(), doc);
    // Sent bytes are counted as they pass, not taken from the declared length: the case of unknown
    // length has a size of -1 and still adds 100.
    EXPECT_EQ(j->Stats().sent - before, tc.size);
  }
}

TEST_F(JournalTest, ResponseBodyRecording) {
  auto j = open();
  // The length of 16 is given because the data contains zero bytes, at which a plain literal
  // conversion would stop.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::string big(20000, 'z');
  struct Case {
    const char* name;
    FakeTransport::Answer answer;
    std::string body;
    int64_t size;
    std::string error;
  };
  // Without a type the content itself decides between text and a placeholder for binary data; a
  // declared image records no body at all. Long text is cut at 16384 bytes while the size still
  // says 20000. A broken body keeps the 4 bytes that arrived, and its error gets a prefix saying
  // that reading the answer failed.
  Case cases[] = {
      {"binary without type", {200, {}, png}, "<binární data>", 16, ""},
      {"image", {200, {{"Content-Type", "image/png"}}, png}, "", 16, ""},
      {"text without type", {200, {}, "OK"}, "OK", 2, ""},
      {"long text is cut", {200, {{"Content-Type", "text/plain"}}, big}, std::string(16384, 'z'), 20000, ""},
      {"broken body",
       {200, {{"Content-Type", "text/plain"}}, "part", true},
       "part",
       4,
       "čtení odpovědi: spojení přerušeno"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake->handler = [&](const net::Request&) { return tc.answer; };
    (void)get("https://app.kamvio.cz/img");
    auto e = j->Since(0).back();
    EXPECT_TRUE(e.done);
    EXPECT_EQ(e.resp_body, tc.body);
    EXPECT_EQ(e.resp_size, tc.size);
    EXPECT_EQ(e.error, tc.error);
  }
  // One line per case, so the broken body, too, finished its entry exactly once.
  EXPECT_EQ(fileLines(file).size(), std::size(cases));
}

TEST_F(JournalTest, BodyNeitherReadNorClosedStaysRunning) {
  auto j = open();
  auto req = net::NewRequest({}, "GET", "https://app.kamvio.cz/x");
  auto resp = transport->RoundTrip(*req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_FALSE(j->Since(0).at(0).done);
  EXPECT_TRUE(fileLines(file).empty());
  // Dropping the body closes it, which finishes the entry.
  resp->body.reset();
  EXPECT_TRUE(j->Since(0).at(0).done);
  EXPECT_EQ(fileLines(file).size(), 1u);
}

TEST_F(JournalTest, TransportFailure) {
  auto j = open();
  fake->handler = [&](const net::Request&) {
    clock.Advance(std::chrono::milliseconds(1500));
    FakeTransport::Answer a;
    a.fail = "dial tcp: connection refused";
    return a;
  };
  auto r = get("https://app.kamvio.cz/health");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "dial tcp: connection refused");  // unchanged
  auto e = j->Since(0).at(0);
  EXPECT_TRUE(e.done);
  // No response arrived, so the status stays 0. The entry is finished at once, since there is no
  // body whose end could finish it.
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.error, "dial tcp: connection refused");
  EXPECT_EQ(e.duration_ms, 1500);
  auto s = j->Stats();
  EXPECT_EQ(s.requests, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.last_error, "dial tcp: connection refused");
  // A failure sets its own time and leaves the time of the last success at zero.
  EXPECT_TRUE(s.last_ok.IsZero());
  EXPECT_FALSE(s.last_fail.IsZero());
  EXPECT_EQ(fileLines(file).size(), 1u);
}

TEST_F(JournalTest, Counters) {
  auto j = open();
  fake->handler = [&](const net::Request& req) {
    FakeTransport::Answer a;
    // The path selects the status and the host selects protocol and TLS version, so the checks
    // below can tell which request last changed a field.
    if (req.url.path == "/down") a.status = 503;
    if (req.url.path == "/missing") a.status = 404;
    a.body = "abc";
    a.proto = req.url.host == "app.kamvio.cz" ? "HTTP/2.0" : "HTTP/1.1";
    a.tls = req.url.host == "app.kamvio.cz" ? 0x0304 : 0x0303;
    return a;
  };
  ASSERT_TRUE(get("https://app.kamvio.cz/missing").has_value());
  auto s = j->Stats();
  EXPECT_EQ(s.failed, 0);  // 404 is a success for the counters
  EXPECT_FALSE(s.last_ok.IsZero());
  EXPECT_EQ(s.last_status, 404);
  EXPECT_EQ(s.proto, "HTTP/2.0");
  EXPECT_EQ(s.tls, "TLS 1.3");

  // Without this step the failure would carry the same time as the success before it, and the
  // After check below would not hold.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(get("https://app.kamvio.cz/down?token=abc&page=1").has_value());
  s = j->Stats();
  EXPECT_EQ(s.failed, 1);
  // The query is rebuilt with sorted names, so page moves ahead of token, and only the token's
  // value is hidden.
  EXPECT_EQ(s.last_error, "HTTP 503 GET https://app.kamvio.cz/down?page=1&token=%3Cskryto%3E");
  EXPECT_EQ(s.last_status, 503);
  EXPECT_TRUE(s.last_fail.After(s.last_ok));

  // Another host does not touch the server fields.
  ASSERT_TRUE(get("https://cdn.example.net/file").has_value());
  s = j->Stats();
  // The request to the other host answered 200, but the last status remains that of the configured
  // server. The request and its 3 bytes still enter the totals: three answers of "abc" make 9.
  EXPECT_EQ(s.last_status, 503);
  EXPECT_EQ(s.proto, "HTTP/2.0");
  EXPECT_EQ(s.requests, 3);
  EXPECT_EQ(s.received, 9);

  EXPECT_EQ(DumpCompact(ToJson(s)),
            fmt::format(R"({{"sent":0,"received":9,"requests":3,"failed":1,"last_ok":"{}","last_fail":"{}",)"
                        R"("last_error":"HTTP 503 GET https://app.kamvio.cz/down?page=1&token=%3Cskryto%3E",)"
                        R"("last_status":503,"proto":"HTTP/2.0","tls":"TLS 1.3"}})",
                        s.last_ok.Format(), s.last_fail.Format()));
}

TEST(StatsJson, ZeroTimesAndOmissions) {
  Stats s;
  // Zero times are written as year 1 and zero counts as 0, while the empty error, status, protocol
  // and TLS fields are left out.
  EXPECT_EQ(
      DumpCompact(ToJson(s)),
      R"({"sent":0,"received":0,"requests":0,"failed":0,"last_ok":"0001-01-01T00:00:00Z","last_fail":"0001-01-01T00:00:00Z"})");
}

TEST_F(JournalTest, PlainHTTPHasNoTLS) {
  auto j = open();
  // Replaces the server set by open. The trailing slash must not keep the request below from
  // matching it.
  j->SetServer("http://127.0.0.1:8080/");
  fake->handler = [](const net::Request&) {
    FakeTransport::Answer a;
    a.tls = 0;
    return a;
  };
  ASSERT_TRUE(get("http://127.0.0.1:8080/health").has_value());
  auto s = j->Stats();
  EXPECT_EQ(s.last_status, 200);
  EXPECT_EQ(s.proto, "HTTP/1.1");
  EXPECT_EQ(s.tls, "");
  EXPECT_EQ(j->Since(0).back().url, "http://127.0.0.1:8080/health");
}

TEST_F(JournalTest, NoTrustedServerHidesEveryURL) {
  auto j = open();
  // An address that cannot be parsed leaves the journal with no server at all, not with the one
  // set before.
  j->SetServer("://bad url");
  fake->handler = [](const net::Request&) {
    FakeTransport::Answer a;
    a.status = 200;
    return a;
  };
  ASSERT_TRUE(get("https://app.kamvio.cz/api/v1/me?page=2").has_value());
  // With no server to compare with, even the usual host counts as foreign: the path and the
  // harmless page number are hidden, and the status and protocol fields stay unset.
  EXPECT_EQ(j->Since(0).back().url, "https://app.kamvio.cz/<skryto>");
  EXPECT_EQ(j->Stats().last_status, 0);
  EXPECT_EQ(j->Stats().proto, "");
}

TEST_F(JournalTest, QuietRequestsAreCountedNotRecorded) {
  auto j = open();
  fake->handler = [](const net::Request&) {
    FakeTransport::Answer a;
    a.body = "pong!";
    return a;
  };
  // The mark travels in the request's context, so the transport needs no separate call for quiet
  // requests.
  auto req = net::NewRequest(Quiet(Context::Background()), "POST", "https://app.kamvio.cz/ping");
  req->SetBody("12345678");
  auto resp = transport->RoundTrip(*req);
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(net::ReadAll(*resp->body).has_value());
  resp->body->Close();
  EXPECT_TRUE(j->Since(0).empty());
  auto s = j->Stats();
  EXPECT_EQ(s.requests, 1);
  EXPECT_EQ(s.sent, 8);
  EXPECT_EQ(s.received, 5);
  EXPECT_TRUE(fileLines(file).empty());
  // The next recorded request still gets ID 1.
  ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  EXPECT_EQ(j->Since(0).at(0).id, 1);
  EXPECT_FALSE(isQuiet(Context::Background()));
}

TEST_F(JournalTest, KeepsTheNewestEntries) {
  auto j = open(500, false);
  // One more than the limit of 500, so ID 1 drops out and IDs 2 to 501 remain.
  for (int i = 0; i < 501; i++) ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  auto all = j->Since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 2);
  EXPECT_EQ(all.back().id, 501);
  // Since returns entries with an ID above its argument: 499 gives 500 and 501, and 501 gives
  // none.
  auto tail = j->Since(499);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].id, 500);
  EXPECT_TRUE(j->Since(501).empty());
  // Memory only: nothing written.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(JournalTest, ClearKeepsTheIDSequence) {
  auto j = open();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  // Made by hand to stand for the previous generation, which Clear has to remove as well.
  std::ofstream(file + ".1") << "{}\n";
  ASSERT_TRUE(j->Clear().has_value());
  EXPECT_TRUE(j->Since(0).empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + ".1"));
  ASSERT_TRUE(j->Clear().has_value());  // nothing to remove is no failure
  ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  // Three requests came before, so the next ID is 4. If numbering began again at 1, a reader
  // asking for entries after 3 would miss the new ones.
  EXPECT_EQ(j->Since(0).at(0).id, 4);
  EXPECT_EQ(j->Stats().requests, 4);  // counters survive
}

TEST_F(JournalTest, ClearReportsARemovalFailure) {
  auto j = open();
  fs::create_directories(file);  // a directory in the file's place cannot be unlinked
  // An empty directory could still be removed by a call that handles both files and directories;
  // with something inside, removal fails either way.
  fs::create_directories(fs::path(file) / "x");
  auto r = j->Clear();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), HasSubstr("http-journal.jsonl"));
}

// Writes `n` finished entries as lines of a file.
void writeLines(const std::string& path, int from, int n, const std::string& url = "https://a.cz/") {
  std::ofstream out(path);
  for (int i = from; i < from + n; i++) {
    Entry e;
    e.id = i;
    e.method = "GET";
    e.url = url + std::to_string(i);
    e.done = true;
    out << DumpCompact(ToJson(e)) << "\n";
  }
}

TEST_F(JournalTest, ReadsBothGenerationsBackRenumbered) {
  fs::create_directories(fs::path(file).parent_path());
  // IDs 1000 to 1399 here and 5000 to 5299 below. Loading must ignore these numbers and count from
  // 1, older file first.
  writeLines(file + ".1", 1000, 400);  // older, with the IDs of an earlier run
  writeLines(file, 5000, 300);
  auto j = open();
  auto all = j->Since(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, 1);
  EXPECT_EQ(all.back().id, 500);
  // The newest 500 of the 700: the last 200 of the old generation, then all of the new.
  EXPECT_EQ(all.front().url, "https://a.cz/1200");
  EXPECT_EQ(all[199].url, "https://a.cz/1399");
  EXPECT_EQ(all[200].url, "https://a.cz/5000");
  EXPECT_EQ(all.back().url, "https://a.cz/5299");
  ASSERT_TRUE(get("https://app.kamvio.cz/next").has_value());
  // Numbering goes on after the 500 loaded entries. The new one pushes out the oldest, as the
  // limit is already reached.
  EXPECT_EQ(j->Since(500).at(0).id, 501);
}

TEST_F(JournalTest, LoadSkipsBadLines) {
  fs::create_directories(fs::path(file).parent_path());
  {
    std::ofstream out(file);
    // Good and bad lines are mixed: text that is not JSON, IDs that are zero, negative or of the
    // wrong type, and a blank line are skipped one by one. The carriage return after the second
    // good entry does no harm.
    out << R"({"id":3,"method":"GET","url":"u1","done":true})"
        << "\n"
        << "not json\n"
        << R"({"id":0,"url":"zero"})"
        << "\n"
        << R"({"id":-4,"url":"neg"})"
        << "\n"
        << R"({"id":"x","url":"badtype"})"
        << "\n"
        << "\n"
        << R"({"id":9,"url":"u2"})"
        << "\r\n"
        << R"({"id":10,"url":")" << std::string(140000, 'x') << R"("})"
        << "\n"
        << R"({"id":11,"url":"after the long line"})"
        << "\n";
  }
  auto j = open();
  auto all = j->Since(0);
  // Loading ends at the line of 140000 letters, so the valid entry with ID 11 behind it is not
  // read either.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].url, "u1");
  EXPECT_EQ(all[0].id, 1);
  EXPECT_EQ(all[1].url, "u2");
  EXPECT_EQ(all[1].id, 2);
}

TEST_F(JournalTest, RotatesBeforePassingTheLimit) {
  auto j = open();
  fake->handler = [](const net::Request&) {
    FakeTransport::Answer a;
    a.headers = {{"Content-Type", "text/plain"}};
    // Below the recording limit of 16384, so the body is kept whole and each line adds a little
    // over 16000 bytes.
    a.body = std::string(16000, 'b');
    return a;
  };
  int64_t lastSize = 0;
  int rotations = 0;
  // The loop normally ends at the second rotation; the 300 only keeps it finite if rotation does
  // not happen.
  for (int i = 0; i < 300 && rotations < 2; i++) {
    ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
    int64_t size = static_cast<int64_t>(fs::file_size(file));
    ASSERT_LE(size, Journal::kMaxFileSize);
    // Appending can only make the file grow, so a smaller size means that a new one was started.
    if (size < lastSize) {
      rotations++;
      // The new file starts with the line that did not fit.
      auto lines = fileLines(file);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], DumpCompact(ToJson(j->Since(0).back())));
      // The old file and the new line together exceed the limit, so the rotation did not come too
      // early.
      EXPECT_GT(lastSize + size, Journal::kMaxFileSize);
      // The full file was moved, not copied in part. At the second rotation this also shows that
      // the earlier ".1" was replaced.
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(file + ".1")), lastSize);
    }
    lastSize = size;
  }
  EXPECT_EQ(rotations, 2);
  // Both generations read back in order.
  auto before = j->Since(0);
  auto j2 = open();
  auto after = j2->Since(0);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().resp_body, before.back().resp_body);
  // The second rotation dropped the first file's entries, so the reopened journal holds exactly
  // the lines of the two remaining files.
  EXPECT_EQ(fileLines(file + ".1").size() + fileLines(file).size(), after.size());
}

TEST_F(JournalTest, RotationBoundary) {
  auto j = open();
  // Every line of this test has the same length (same clock, URL and ID width).
  ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  // With a single entry in the file, its size is the length of one line, newline included.
  const int64_t line = static_cast<int64_t>(fs::file_size(file));
  // Clear keeps the ID sequence, so the next entries get IDs 2 and 3, still one digit, and their
  // lines are as long as the measured one.
  ASSERT_TRUE(j->Clear().has_value());

  // A line that exactly fills the file is appended.
  std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(Journal::kMaxFileSize - line), '\n');
  ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), Journal::kMaxFileSize);
  EXPECT_FALSE(fs::exists(file + ".1"));

  // One byte more than fits: the file becomes the previous generation and the
  // line starts a new file.
  ASSERT_TRUE(j->Clear().has_value());
  const int64_t filler = Journal::kMaxFileSize - line + 1;
  std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(filler), '\n');
  ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
  // Filler and line together come to one byte over the limit, so the filler is moved aside
  // untouched and the line stands alone in the new file.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file + ".1")), filler);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), line);
}

TEST_F(JournalTest, ConcurrentRoundTrips) {
  // The limit is above the 8 times 50 = 400 requests, so no entry is dropped and the IDs can be
  // checked without gaps.
  auto j = open(1000);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; i++) ASSERT_TRUE(get("https://app.kamvio.cz/x").has_value());
    });
  // Destroying a jthread joins it, so all requests are complete before the journal is examined.
  threads.clear();
  auto all = j->Since(0);
  ASSERT_EQ(all.size(), 400u);
  // IDs must be given out and entries stored as one step; otherwise two threads could share a
  // number or appear out of order.
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].id, static_cast<int64_t>(i + 1));
  EXPECT_EQ(fileLines(file).size(), 400u);
  EXPECT_EQ(j->Stats().requests, 400);
}

TEST_F(JournalTest, ClientWrapsACopy) {
  auto j = open();
  net::Client base;
  base.transport = fake;
  base.timeout = std::chrono::seconds(7);
  net::Client wrapped = j->Client(&base);
  // The journal must go into the returned copy only, so that other users of the base client are
  // not recorded.
  EXPECT_EQ(base.transport, fake);
  EXPECT_NE(wrapped.transport, fake);
  EXPECT_EQ(wrapped.timeout, std::chrono::seconds(7));
  auto req = net::NewRequest({}, "GET", "https://app.kamvio.cz/x");
  auto resp = wrapped.Do(*req);
  ASSERT_TRUE(resp.has_value());
  // Closing without reading is enough to finish the entry.
  resp->body->Close();
  EXPECT_EQ(j->Since(0).size(), 1u);
}

}  // namespace
}  // namespace kms::journal
