// The stand-in server against a plain HTTP client: health over HTTP and TLS,
// every fault kind, the tus endpoint, completion with SHA-256 checking,
// expiry, announces and the command-line program.
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "devserver/server.h"
#include "support/testing.h"

namespace kms::devserver {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using kms::testing::Sha256Hex;

// Repeatable test data. Steps of 7 through 26 letters give a, h, o, v, c and so on, and visit all
// 26 before repeating, so a piece stored at a wrong offset changes the content unless it is
// shifted by a multiple of 26.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A fault of `kind` for requests of `method` (empty: any) under `prefix`.
Fault fault(FaultKind kind, std::string method, std::string prefix, int64_t after = 0,
            std::chrono::milliseconds duration = 0ms) {
  // Fields not set here keep the defaults of Fault. The tests count on those: a fault serves one
  // request and is then used up, and a Status fault answers 503.
  Fault f;
  f.kind = kind;
  f.method = std::move(method);
  f.path_prefix = std::move(prefix);
  f.after_bytes = after;
  f.duration = duration;
  return f;
}

// A server with two accounts for each test: tok-a does the ordinary work, and tok-b shows what one
// account may do with the uploads of another.
class DevServer : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Takes the options by value because it sets the read time-out itself, whatever the caller
  // passed. A failed start returns from here before the accounts are added, but does not by itself
  // end the test that called it.
  void start(Options o) {
    o.read_timeout = 2s;
    srv_ = std::make_unique<Server>(o);
    auto r = srv_->Start();
    ASSERT_TRUE(r) << r.error();
    Account a;
    a.id = 7;
    a.name = "Alena";
    a.email = "alena@example.invalid";
    srv_->AddAccount("tok-a", a);
    Account b;
    b.id = 8;
    b.name = "Bohdan";
    srv_->AddAccount("tok-b", b);
  }

  // Most helpers make a fresh client per request, so a connection broken by a fault does not carry
  // over into the next step. The 5 s read time-out is well above the pauses of up to 500 ms that
  // these clients have to sit through.
  std::unique_ptr<httplib::Client> client() {
    auto c = std::make_unique<httplib::Client>(srv_->BaseURL());
    if (!srv_->CAFile().empty()) {
      c->set_ca_cert_path(srv_->CAFile());
      c->enable_server_certificate_verification(true);
    }
    c->set_read_timeout(5, 0);
    return c;
  }

  httplib::Headers auth(const std::string& token = "tok-a") { return {{"Authorization", "Bearer " + token}}; }

  httplib::Result post(const std::string& path, const json& body, const std::string& token = "tok-a") {
    return client()->Post(path, auth(token), body.dump(), "application/json");
  }

  // Creates an upload of `size` bytes and returns its answer.
  json create(int64_t size, const std::string& token = "tok-a", json extra = json::object()) {
    json req = {
        {"name", "IMG_0001.CR3"}, {"size", size}, {"media_type", "photo"}, {"content_type", "image/x-canon-cr3"}};
    // Merged last, so a test can add fields such as collection_id or replace one of the defaults
    // above.
    req.update(extra);
    auto r = post("/api/v1/uploads", req, token);
    EXPECT_TRUE(r);
    // EXPECT_TRUE records the failure but goes on, so this return keeps the lines below from
    // reading a response that is not there.
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return json::parse(r->body);
  }

  static std::string tusPath(const json& up) {
    std::string url = up["tus_url"];
    return url.substr(url.find("/files/"));
  }

  // The offset is the caller's claim and is not looked up, so that tests can also send a stale
  // one. The type and token can be replaced to provoke a refusal.
  httplib::Result patch(const std::string& path, int64_t offset, const std::string& data,
                        const std::string& type = "application/offset+octet-stream",
                        const std::string& token = "tok-a") {
    httplib::Headers h = auth(token);
    h.emplace("Tus-Resumable", "1.0.0");
    h.emplace("Upload-Offset", std::to_string(offset));
    return client()->Patch(path, h, data, type);
  }

  // In tus, HEAD is how a client learns how many bytes the server holds.
  httplib::Result head(const std::string& path, const std::string& token = "tok-a") {
    httplib::Headers h = auth(token);
    h.emplace("Tus-Resumable", "1.0.0");
    return client()->Head(path, h);
  }

  // Held by pointer so that a test can drop the server and start another with different options.
  std::unique_ptr<Server> srv_;
};

// ---- health, TLS and accounts ----

class HealthOverTransport : public DevServer, public ::testing::WithParamInterface<bool> {
 protected:
  // Replaces the base SetUp instead of extending it, so that one server is started, with or
  // without TLS as the parameter says.
  void SetUp() override {
    Options o;
    o.tls = GetParam();
    o.version = "9.8.7";
    o.revision = "abc123";
    start(o);
  }
};

TEST_P(HealthOverTransport, AnswersVersionAndRevision) {
  // The scheme is what stands before the first colon of the address.
  EXPECT_EQ(srv_->BaseURL().substr(0, srv_->BaseURL().find(':')), GetParam() ? "https" : "http");
  auto r = client()->Get("/health");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  auto j = json::parse(r->body);
  EXPECT_EQ(j["version"], "9.8.7");
  EXPECT_EQ(j["rev"], "abc123");
  if (GetParam()) {
    // The certificate names localhost too, and a client that does not trust
    // it refuses the connection.
    httplib::Client byName("https://localhost:" + std::to_string(srv_->Port()));
    byName.set_ca_cert_path(srv_->CAFile());
    byName.enable_server_certificate_verification(true);
    auto r2 = byName.Get("/health");
    ASSERT_TRUE(r2) << httplib::to_string(r2.error());
    EXPECT_EQ(r2->status, 200);
    httplib::Client untrusting(srv_->BaseURL());
    untrusting.set_ca_cert_path("/nonexistent");
    untrusting.enable_server_certificate_verification(true);
    EXPECT_FALSE(untrusting.Get("/health"));
  } else {
    EXPECT_TRUE(srv_->CAFile().empty());
  }
}

// Bool() runs the test for false and true; the function turns these into readable test names.
INSTANTIATE_TEST_SUITE_P(PlainAndTLS, HealthOverTransport, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TLS" : "Plain"; });

// The rows with 401 have no user, since for them the body is checked for an error instead.
TEST_F(DevServer, BearerTokenSelectsAccount) {
  struct Case {
    const char* path;
    std::string token;
    int status;
    const char* user;
  } cases[] = {
      {"/api/v1/uploads/me", "", 401, nullptr},
      {"/api/v1/uploads/me", "tok-unknown", 401, nullptr},
      {"/api/v1/uploads/me", "tok-a", 200, "Alena"},
      {"/api/v1/uploads/me", "tok-b", 200, "Bohdan"},
      {"/api/v1/me", "", 401, nullptr},
      {"/api/v1/me", "tok-a", 200, "Alena"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " token=" + c.token);
    // An empty token sends no Authorization header at all, which is a different case from a header
    // with an unknown token.
    auto r = c.token.empty() ? client()->Get(c.path) : client()->Get(c.path, auth(c.token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    auto j = json::parse(r->body);
    if (c.status == 401) {
      EXPECT_EQ(j["error"], "unauthorized");
      EXPECT_FALSE(j["message"].get<std::string>().empty());
    } else if (std::string(c.path) == "/api/v1/me") {
      // This endpoint answers with a user object, while /api/v1/uploads/me gives the bare name.
      // The fixed id 7 holds because the one successful row for this path uses tok-a.
      EXPECT_EQ(j["user"]["name"], c.user);
      EXPECT_EQ(j["user"]["id"], 7);
      EXPECT_TRUE(j["tenants"].is_array());
    } else {
      EXPECT_EQ(j["user"], c.user);
    }
  }
  // Accounts can be taken away while the server runs, and the next request already gets 401.
  srv_->RemoveAccount("tok-b");
  EXPECT_EQ(client()->Get("/api/v1/uploads/me", auth("tok-b"))->status, 401);
}

// ---- fault injection ----

TEST_F(DevServer, StatusFaultAnswersForTheNextMatchingRequestsOnly) {
  Fault f = fault(FaultKind::Status, "GET", "/health");
  f.times = 2;
  f.status = 502;
  f.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  f.content_type = "text/html";
  srv_->AddFault(f);
  auto c = client();
  // A POST does not match a GET fault.
  EXPECT_EQ(c->Post("/health", "", "text/plain")->status, 405);
  for (int i = 0; i < 2; i++) {
    auto r = c->Get("/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    EXPECT_NE(r->body.find("Bad Gateway"), std::string::npos);
  }
  EXPECT_EQ(c->Get("/health")->status, 200);
  // A fault whose uses are spent is removed from the list.
  EXPECT_TRUE(srv_->Faults().empty());
  // Requests answered by a fault are counted too: two with 502 and one with 200 make 3 GETs, and
  // the POST brings the total for the path to 4.
  EXPECT_EQ(srv_->Requests("GET", "/health"), 3);
  EXPECT_EQ(srv_->Requests("/health"), 4);
}

TEST_F(DevServer, StatusFaultOnABodyKeepsTheConnectionUsable) {
  auto up = create(10);
  srv_->AddFault(fault(FaultKind::Status, "PATCH", "/files/"));
  auto c = client();
  httplib::Headers h = auth();
  h.emplace("Tus-Resumable", "1.0.0");
  h.emplace("Upload-Offset", "0");
  auto r1 = c->Patch(tusPath(up), h, pattern(10), "application/offset+octet-stream");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 503);
  // The fault answered in place of the handler, so the offset is still 0 and the same chunk may be
  // sent again from there. Had bytes been stored, the repeat below would get 409.
  EXPECT_EQ(srv_->Upload(up["upload_id"])->offset, 0);  // not handled
  auto r2 = c->Patch(tusPath(up), h, pattern(10), "application/offset+octet-stream");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 204);
}

TEST_F(DevServer, DelayFaultWaitsThenHandles) {
  // The empty method lets the fault match a request of any method.
  srv_->AddFault(fault(FaultKind::Delay, "", "/health", 0, 300ms));
  auto t0 = std::chrono::steady_clock::now();
  auto r = client()->Get("/health");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A lower bound alone, as a busy machine can make the answer take longer.
  EXPECT_GE(took, 300ms);
}

TEST_F(DevServer, StallResponsePausesMidBody) {
  srv_->AddFault(fault(FaultKind::StallResponse, "", "/health", 3, 400ms));
  std::string body;
  size_t beforeGap = 0;
  auto last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration gap{0};
  // The body arrives in pieces, and the callback looks for the longest pause between two of them,
  // noting how many bytes had come before it.
  auto r = client()->Get("/health", [&](const char* d, size_t n) {
    auto now = std::chrono::steady_clock::now();
    // The wait for the first piece is left out: it covers connecting and handling, not the pause
    // under test.
    if (now - last > gap && !body.empty()) {
      gap = now - last;
      beforeGap = body.size();
    }
    last = now;
    body.append(d, n);
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(body)["version"], "0.0.0-dev");
  // Below the 400 ms asked for, because the client may notice the first piece late and so measure
  // a shorter gap.
  EXPECT_GE(gap, 300ms);
  EXPECT_EQ(beforeGap, 3u);
}

TEST_F(DevServer, DropResponseBreaksTheAnswer) {
  // With 0 the connection breaks before any of the body is sent, with 5 part-way through it. The
  // client has to see a failed request in both cases, not a short body. The second GET shows that
  // the fault is spent and the server still serves.
  for (int64_t after : {0, 5}) {
    SCOPED_TRACE(after);
    srv_->AddFault(fault(FaultKind::DropResponse, "", "/health", after));
    EXPECT_FALSE(client()->Get("/health"));
    EXPECT_EQ(client()->Get("/health")->status, 200);
  }
}

TEST_F(DevServer, DropResponseAfterHandlingKeepsTheEffect) {
  // The answer of a PATCH is lost, but the bytes were stored: HEAD tells.
  auto up = create(8);
  srv_->AddFault(fault(FaultKind::DropResponse, "PATCH", "/"));
  EXPECT_FALSE(patch(tusPath(up), 0, "12345678"));
  // Sending the chunk again from offset 0 would now be refused as stale, so asking first is the
  // way to find out that nothing is left to send.
  auto h = head(tusPath(up));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->get_header_value("Upload-Offset"), "8");
}

TEST_F(DevServer, StallRequestPausesReadingTheBody) {
  auto up = create(1000);
  srv_->AddFault(fault(FaultKind::StallRequest, "PATCH", "/", 100, 500ms));
  std::string data = pattern(1000);
  // 0 means that the request is still running, and -1 that it ended without an answer.
  std::atomic<int> status{0};
  // The PATCH blocks for the whole stall, so it runs on its own thread while this one watches the
  // offset.
  std::thread t([&] {
    auto r = patch(tusPath(up), 0, data);
    status = r ? r->status : -1;
  });
  // While the server waits, it holds exactly the bytes before the stall.
  bool sawStall = false;
  // Polls for about a second at most, in steps of 5 ms; the 500 ms stall leaves room for many
  // looks at the offset. The loop ends early once the answer is in.
  for (int i = 0; i < 200 && status == 0; i++) {
    if (srv_->Upload(up["upload_id"])->offset == 100) sawStall = true;
    std::this_thread::sleep_for(5ms);
  }
  // The thread uses local variables by reference, so it has to end before the test does; its final
  // status is also known only now.
  t.join();
  EXPECT_TRUE(sawStall);
  EXPECT_EQ(status, 204);
  EXPECT_EQ(srv_->Upload(up["upload_id"])->offset, 1000);
}

TEST_F(DevServer, DropRequestKeepsTheBytesReceived) {
  auto up = create(1000);
  srv_->AddFault(fault(FaultKind::DropRequest, "PATCH", "/", 300));
  std::string data = pattern(1000);
  EXPECT_FALSE(patch(tusPath(up), 0, data));
  auto h = head(tusPath(up));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->get_header_value("Upload-Offset"), "300");
  // The upload goes on from there and completes with the right content.
  auto r = patch(tusPath(up), 300, data.substr(300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // The hash covers all 1000 bytes, so it matches only if the 300 kept and the 700 sent later join
  // without a gap or an overlap.
  auto done =
      post("/api/v1/uploads/" + up["upload_id"].get<std::string>() + "/complete", {{"sha256", Sha256Hex(data)}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
}

TEST_F(DevServer, FaultsOverHTTP) {
  auto c = client();
  // The first fault has times 0 and stays until it is removed; the second gives no count and
  // therefore serves one request.
  json faults = {{"faults",
                  {{{"method", "GET"}, {"path", "/api/v1/"}, {"times", 0}, {"kind", "status"}, {"status", 429}},
                   {{"path", "/health"}, {"kind", "drop_request"}}}}};
  auto r = c->Post("/_faults", faults.dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  for (int i = 0; i < 3; i++) EXPECT_EQ(c->Get("/api/v1/me", auth())->status, 429);  // times 0: every one
  EXPECT_FALSE(client()->Get("/health"));
  auto list = json::parse(c->Get("/_faults")->body);
  // The dropped request used up its fault, which leaves the one with 429.
  ASSERT_EQ(list["faults"].size(), 1u);
  EXPECT_EQ(list["faults"][0]["status"], 429);
  EXPECT_EQ(c->Delete("/_faults")->status, 204);
  EXPECT_EQ(c->Get("/api/v1/me", auth())->status, 200);

  // An unknown kind, a status that is no HTTP code, text where a number belongs, and a list
  // holding something other than an object.
  for (const char* bad : {R"({"kind":"explode"})", R"({"kind":"status","status":42})", R"({"times":"x"})", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(c->Post("/_faults", bad, "application/json")->status, 400);
  }
  // A refused body must not leave a fault behind, or later requests would be disturbed.
  EXPECT_TRUE(srv_->Faults().empty());
}

TEST_F(DevServer, StopEndsWaitingFaults) {
  srv_->AddFault(fault(FaultKind::Delay, "", "/health", 0, 60s));
  std::atomic<bool> answered{false};
  std::thread t([&] {
    auto c = client();
    // Longer than the 60 s delay, so the client does not give up by itself and Stop is what ends
    // the wait.
    c->set_read_timeout(120, 0);
    answered = static_cast<bool>(c->Get("/health"));
  });
  while (srv_->Requests("/health") == 0) std::this_thread::sleep_for(2ms);
  // The loop above waits until the server has counted the request, so Stop meets one that is in
  // progress. If Stop did not wake the delay, it would be held up for as long as the fault lasts.
  srv_->Stop();
  t.join();
  EXPECT_FALSE(answered);
}

// ---- tus ----

TEST_F(DevServer, TusHeadAndPatchFollowOffsets) {
  auto up = create(10);
  std::string p = tusPath(up);
  EXPECT_EQ(up["target"], "tus");
  // rfind with position 0 looks at the beginning alone, so this says that the URL starts with the
  // server's address.
  EXPECT_EQ(up["tus_url"].get<std::string>().rfind(srv_->BaseURL(), 0), 0u);

  auto h = head(p);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->get_header_value("Upload-Offset"), "0");
  EXPECT_EQ(h->get_header_value("Upload-Length"), "10");
  EXPECT_EQ(h->get_header_value("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(h->get_header_value("Cache-Control"), "no-store");

  auto r = patch(p, 0, "0123");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get_header_value("Upload-Offset"), "4");

  auto stale = patch(p, 0, "0123");  // a repeat of the same chunk
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  // The refused repeat changed nothing, so the upload can continue from 4.
  EXPECT_EQ(head(p)->get_header_value("Upload-Offset"), "4");

  r = patch(p, 4, "456789");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->get_header_value("Upload-Offset"), "10");

  // Reads the file itself and not the server's count, which would not show a repeated chunk
  // written twice or at the wrong place.
  std::ifstream in(srv_->DataDir() + "/uploads/" + up["upload_id"].get<std::string>() + ".bin");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "0123456789");
}

TEST_F(DevServer, TusRefusesBadRequests) {
  auto up = create(10);
  std::string p = tusPath(up);
  struct Case {
    const char* name;
    // A function, so that the request is sent when its row is run and not while the table is
    // built.
    std::function<httplib::Result()> send;
    int status;
  } cases[] = {
      {"wrong content type", [&] { return patch(p, 0, "0123", "application/octet-stream"); }, 415},
      {"beyond the length", [&] { return patch(p, 0, pattern(11)); }, 400},
      {"no Tus-Resumable", [&] { return client()->Head(p, auth()); }, 412},
      {"no token",
       [&] {
         return client()->Head(p, {{"Tus-Resumable", "1.0.0"}});
       },
       401},
      {"another account", [&] { return head(p, "tok-b"); }, 403},
      {"unknown upload", [&] { return head("/files/up0000000000000000"); }, 404},
      {"bad offset header",
       [&] {
         return client()->Patch(
             p, {{"Authorization", "Bearer tok-a"}, {"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "-1"}}, "x",
             "application/offset+octet-stream");
       },
       400},
  };
  // The rows all use the same account and upload as a base and spoil one thing at a time, so the
  // status shows which check refused the request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // None of the refused requests stored a byte, not even the one with 11 bytes, of which the first
  // 10 would have fitted.
  EXPECT_EQ(srv_->Upload(up["upload_id"])->offset, 0);
}

TEST_F(DevServer, LargePatchStreamsToDisk) {
  // 6 MiB, that is 6291456 bytes, in a single PATCH.
  const size_t n = 6 << 20;
  auto up = create(static_cast<int64_t>(n));
  std::string data = pattern(n);
  auto r = patch(tusPath(up), 0, data);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(std::filesystem::file_size(srv_->DataDir() + "/uploads/" + up["upload_id"].get<std::string>() + ".bin"), n);
}

TEST_F(DevServer, OptionsShapeTheUploads) {
  // SetUp has already started a server with default options; it is dropped before one with the
  // options of this test takes its place.
  srv_.reset();
  Options o;
  o.target = "stream";
  o.chunk_size = 8 << 20;
  o.max_size = 100;
  o.complete_processing = true;
  start(o);
  // One byte over the limit of 100. The declared size is enough for the refusal, before any
  // content is sent.
  EXPECT_EQ(post("/api/v1/uploads", {{"name", "big.mov"}, {"size", 101}})->status, 413);
  auto up = create(3);
  EXPECT_EQ(up["target"], "stream");
  EXPECT_EQ(up["chunk_size"], 8 << 20);
  // Cuts off the server's address by its length, so nothing is assumed about the path that
  // follows. The query stays, because it carries the key.
  std::string p = up["tus_url"].get<std::string>().substr(srv_->BaseURL().size());
  ASSERT_NE(p.find("?key="), std::string::npos);
  // A stream URL authorises by its key alone.
  httplib::Headers tus = {{"Tus-Resumable", "1.0.0"}};
  EXPECT_EQ(client()->Head(p, tus)->status, 200);
  // A wrong key looks the same as an upload that does not exist: 404, not 401 or 403.
  EXPECT_EQ(client()->Head(p.substr(0, p.find('?')) + "?key=wrong", tus)->status, 404);
  tus.emplace("Upload-Offset", "0");
  EXPECT_EQ(client()->Patch(p, tus, "abc", "application/offset+octet-stream")->status, 204);
  auto r = post("/api/v1/uploads/" + up["upload_id"].get<std::string>() + "/complete", {{"sha256", Sha256Hex("abc")}});
  // With complete_processing set, a successful completion reports "processing" where it otherwise
  // says "done".
  EXPECT_EQ(json::parse(r->body)["status"], "processing");
}

// ---- completion, duplicates, expiry ----

TEST_F(DevServer, CompleteVerifiesTheStoredBytes) {
  // Twenty bytes, the size given again in the check and create requests at the end.
  const std::string data = "the bytes of a photo";
  auto good = create(static_cast<int64_t>(data.size()), "tok-a", {{"collection_id", "col1"}});
  auto bad = create(static_cast<int64_t>(data.size()));
  ASSERT_EQ(patch(tusPath(good), 0, data)->status, 204);
  // Both uploads hold the same correct bytes; what differs later is the hash sent with the
  // completion.
  ASSERT_EQ(patch(tusPath(bad), 0, data)->status, 204);
  std::string goodID = good["upload_id"], badID = bad["upload_id"];

  // Another account cannot complete it; an unfinished one cannot be completed.
  EXPECT_EQ(post("/api/v1/uploads/" + goodID + "/complete", {{"sha256", Sha256Hex(data)}}, "tok-b")->status, 404);
  // Declares 100 bytes and sends none, so completion is refused as incomplete whatever the hash
  // says.
  auto partial = create(100);
  auto inc =
      post("/api/v1/uploads/" + partial["upload_id"].get<std::string>() + "/complete", {{"sha256", Sha256Hex(data)}});
  EXPECT_EQ(inc->status, 409);
  EXPECT_EQ(json::parse(inc->body)["error"], "incomplete");

  auto r = post("/api/v1/uploads/" + goodID + "/complete", {{"sha256", Sha256Hex(data)}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto res = json::parse(r->body);
  EXPECT_EQ(res["status"], "done");
  EXPECT_FALSE(res["media_id"].get<std::string>().empty());
  EXPECT_FALSE(res["photo_id"].get<std::string>().empty());
  // Completing again (an answer lost on the way) gives the same result.
  EXPECT_EQ(json::parse(post("/api/v1/uploads/" + goodID + "/complete", {{"sha256", Sha256Hex(data)}})->body), res);

  // The hash belongs to other content, so completion fails although every byte arrived. The upload
  // is then over: its state is "failed" and its URL answers 410, so it cannot be resumed.
  auto m = post("/api/v1/uploads/" + badID + "/complete", {{"sha256", Sha256Hex(data + "x")}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 409);
  EXPECT_EQ(json::parse(m->body)["error"], "hash_mismatch");
  EXPECT_EQ(srv_->Upload(badID)->state, "failed");
  EXPECT_EQ(head(tusPath(bad))->status, 410);

  auto files = srv_->StoredFiles();
  // The failed upload leaves no stored file, even though its bytes were the same as those of the
  // good one.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, Sha256Hex(data));
  EXPECT_EQ(files[0].upload_id, goodID);
  EXPECT_EQ(files[0].collection_id, "col1");
  std::ifstream in(files[0].path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), data);
  EXPECT_EQ(srv_->Upload(goodID)->state, "completed");

  // Now the server holds the file: check knows it, create refuses it.
  std::string upperSHA = Sha256Hex(data);
  // Check accepts the hash in upper case and answers in lower case, so a client has to compare its
  // own hashes without regard to case or keep them in lower case.
  for (auto& ch : upperSHA) ch = static_cast<char>(std::toupper(ch));
  auto chk = post("/api/v1/uploads/check",
                  {{"files", {{{"sha256", upperSHA}, {"size", 20}}, {{"sha256", Sha256Hex("other")}, {"size", 5}}}}});
  EXPECT_EQ(json::parse(chk->body)["known"], json::array({Sha256Hex(data)}));
  // Naming the hash at create is what brings the refusal. The creates above sent none and went
  // through.
  auto again = post("/api/v1/uploads", {{"name", "copy.jpg"}, {"size", 20}, {"sha256", Sha256Hex(data)}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(json::parse(again->body)["error"], "already_exists");
}

// Completion checks the bytes however they arrived: in one PATCH or several
// (each longer than one socket read), or with a PATCH cut off by a dropped
// connection and resumed from the offset the server kept.
TEST_F(DevServer, CompleteChecksBytesSentInPieces) {
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // PATCH boundaries inside the data
    int64_t drop_after;        // > 0: the first PATCH's connection drops after this many bytes
  };
  const Case cases[] = {
      {"one PATCH", {}, 0},
      {"uneven PATCHes", {1, 70001, 200000}, 0},
      {"dropped and resumed", {150000}, 33333},
  };
  // Cuts at 1, 70001 and 200000 split these 300000 bytes into PATCHes of 1, 70000, 129999 and
  // 100000 bytes.
  const std::string data = pattern(300000);
  for (const auto& tc : cases) {
    for (bool right : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (right ? ", right SHA-256" : ", wrong SHA-256"));
      // The request names no SHA-256, so content stored by an earlier round does not stop a new
      // upload of the same bytes.
      auto up = create(static_cast<int64_t>(data.size()));
      std::string id = up["upload_id"];
      if (tc.drop_after > 0) {
        srv_->AddFault(fault(FaultKind::DropRequest, "PATCH", "/", tc.drop_after));
        // Sends the bytes up to the first cut and loses the connection on the way: of 150000 bytes
        // the server keeps 33333.
        EXPECT_FALSE(patch(tusPath(up), 0, data.substr(0, tc.cuts.empty() ? data.size() : tc.cuts[0])));
        ASSERT_EQ(srv_->Upload(id)->offset, tc.drop_after);
      }
      std::vector<size_t> bounds = tc.cuts;
      // The end of the data closes the last piece; without cuts it is the one boundary, which
      // makes a single PATCH.
      bounds.push_back(data.size());
      for (size_t b : bounds) {
        // The offset is asked for each time and not carried along, so the same loop also resumes a
        // dropped upload: after 33333 bytes it sends 116667 to reach 150000, then the other
        // 150000.
        auto at = static_cast<size_t>(srv_->Upload(id)->offset);
        // Skips a boundary the server has already reached; b - at is unsigned and would wrap round
        // if at were larger.
        if (b <= at) continue;
        auto r = patch(tusPath(up), static_cast<int64_t>(at), data.substr(at, b - at));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 204) << r->body;
      }
      // The wrong hash is that of content with the same length, shifted by one byte, so a
      // comparison of sizes could not tell the two apart.
      std::string sha = Sha256Hex(right ? data : data.substr(1) + "x");
      auto done = post("/api/v1/uploads/" + id + "/complete", {{"sha256", sha}});
      ASSERT_TRUE(done);
      if (right) {
        EXPECT_EQ(done->status, 200) << done->body;
        EXPECT_EQ(srv_->Upload(id)->state, "completed");
        EXPECT_EQ(srv_->Upload(id)->sha256, Sha256Hex(data));
      } else {
        EXPECT_EQ(done->status, 409) << done->body;
        EXPECT_EQ(srv_->Upload(id)->state, "failed");
      }
      // One stored copy of the content, whichever case put it there first.
      for (const auto& f : srv_->StoredFiles()) {
        std::ifstream in(f.path, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), data);
      }
    }
  }
}

TEST_F(DevServer, CheckRefusesOversizedBatches) {
  json files = json::array();
  // One file more than the server takes in a batch; removing one below leaves exactly 500, which
  // passes.
  for (int i = 0; i < 501; i++) files.push_back({{"sha256", Sha256Hex(std::to_string(i))}, {"size", 1}});
  EXPECT_EQ(post("/api/v1/uploads/check", {{"files", files}})->status, 400);
  files.erase(files.begin());
  EXPECT_EQ(post("/api/v1/uploads/check", {{"files", files}})->status, 200);
  // The batch itself is acceptable here, so the refusal is due to the unknown token.
  EXPECT_EQ(post("/api/v1/uploads/check", {{"files", files}}, "nobody")->status, 401);
}

TEST_F(DevServer, OldUploadsExpire) {
  srv_.reset();
  Options o;
  o.upload_ttl = 1h;
  start(o);
  auto up = create(4);
  ASSERT_EQ(patch(tusPath(up), 0, "abcd")->status, 204);
  std::string id = up["upload_id"];
  // Moves the server's clock, so nothing has to wait. At 59 minutes the upload is within its hour;
  // two more make 61 and it has expired, although the HEAD in between reached it. Being asked
  // about does not extend its life.
  srv_->AdvanceClock(59min);
  EXPECT_EQ(head(tusPath(up))->status, 200);
  srv_->AdvanceClock(2min);
  EXPECT_TRUE(srv_->Upload(id)->expired);
  EXPECT_EQ(head(tusPath(up))->status, 410);
  // Offset 4 is the right one and the body is empty, so nothing but the age of the upload can be
  // the reason for the refusal.
  EXPECT_EQ(patch(tusPath(up), 4, "")->status, 410);
  // Having all bytes and the right hash does not help either: an expired upload has to be started
  // anew.
  auto r = post("/api/v1/uploads/" + id + "/complete", {{"sha256", Sha256Hex("abcd")}});
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(json::parse(r->body)["error"], "upload_expired");
}

// ---- announce ----

TEST_F(DevServer, AnnounceReservesUploadsThatCreateTakesOver) {
  // Returns the SHA-256 of the stored content, which the second entry below announces again with
  // the matching size of 11 bytes.
  std::string known = srv_->StoreFile("old.jpg", "old content");
  // Three outcomes in one batch: a new file, one the server already holds, and one refused for its
  // empty name.
  json files = {
      {{"ref", "i1"}, {"name", "A.MP4"}, {"size", 5}, {"media_type", "video"}, {"metadata", {{"camera", "X"}}}},
      {{"ref", "i2"}, {"name", "B.JPG"}, {"size", 11}, {"sha256", known}},
      {{"ref", "i3"}, {"name", ""}, {"size", 1}}};
  auto r = post("/api/v1/uploads/announce", {{"files", files}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto res = json::parse(r->body)["files"];
  // The answer has one entry per file in the order sent. A bad entry is reported in its own place
  // and does not fail the others, so the status 200 alone does not mean that every file was
  // accepted.
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["status"], "announced");
  std::string id = res[0]["upload_id"];
  EXPECT_EQ(res[1]["status"], "exists");
  EXPECT_EQ(res[2]["status"], "rejected");
  EXPECT_EQ(res[2]["ref"], "i3");
  EXPECT_EQ(srv_->Upload(id)->metadata["camera"], "X");
  EXPECT_EQ(head("/files/" + id)->status, 404);  // no bytes are taken before the create

  // The SHA-256 follow-up: accepted, unknown id, another account's upload.
  json upd = {{{"upload_id", id}, {"sha256", Sha256Hex("12345")}}, {{"upload_id", "up-nope"}, {"sha256", known}}};
  auto u = json::parse(
      client()->Patch("/api/v1/uploads/announce", auth(), json{{"files", upd}}.dump(), "application/json")->body);
  EXPECT_EQ(u["files"][0]["status"], "announced");
  // The update named just the upload id; the answer brings back the ref from the announce, by
  // which the client can find its file.
  EXPECT_EQ(u["files"][0]["ref"], "i1");
  EXPECT_EQ(u["files"][1]["status"], "unknown");
  // The same batch under the other account: an upload that exists but belongs to someone else is
  // reported just like an id that was made up.
  auto other = json::parse(
      client()
          ->Patch("/api/v1/uploads/announce", auth("tok-b"), json{{"files", upd}}.dump(), "application/json")
          ->body);
  EXPECT_EQ(other["files"][0]["status"], "unknown");
  EXPECT_EQ(srv_->Upload(id)->sha256, Sha256Hex("12345"));

  // Creating with the announced id turns the reservation into a real upload under the same id, and
  // from here on its URL takes bytes.
  auto up = create(5, "tok-a", {{"announced_upload_id", id}});
  EXPECT_EQ(up["upload_id"], id);
  EXPECT_EQ(srv_->Upload(id)->state, "created");
  ASSERT_EQ(patch(tusPath(up), 0, "12345")->status, 204);
  EXPECT_EQ(post("/api/v1/uploads/" + id + "/complete", {{"sha256", Sha256Hex("12345")}})->status, 200);

  // A finished announce is not taken over again, and batches are limited.
  EXPECT_NE(create(5, "tok-a", {{"announced_upload_id", id}})["upload_id"], id);
  json many = json::array();
  // Too many entries are refused as a whole with 400, unlike a single bad entry, which gets its
  // own status.
  for (int i = 0; i < 101; i++) many.push_back({{"ref", std::to_string(i)}, {"name", "x"}, {"size", 1}});
  EXPECT_EQ(post("/api/v1/uploads/announce", {{"files", many}})->status, 400);
}

// ---- the program ----

TEST(DevServerProgram, ServesUntilSIGTERM) {
  // The directory comes from the environment of the test run; without it there is no program to
  // start.
  const char* bin = std::getenv("KMS_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string exe = std::string(bin) + "/tools/devserver/kamvio-devserver";
  int out[2];
  // The program's standard output goes through this pipe, so that the test can read the address it
  // listens on.
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    // The write end now lives on as descriptor 1, so both original descriptors can go before the
    // program starts.
    close(out[0]);
    close(out[1]);
    execl(exe.c_str(), exe.c_str(), "--token", "demo-token", "--version", "1.2.3", nullptr);
    // Reached only if execl fails. _exit leaves at once, without running the exit handlers or
    // flushing the buffers copied from the test process.
    _exit(127);
  }
  // The parent has to give up its own write end: otherwise, if the program died before printing a
  // line, the read below would never see the end of the pipe and would wait for ever.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  // The line tells the port and also that the server is listening, so the requests below need no
  // retries or waiting.
  ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
  std::string url = line.substr(std::string("listening on ").size());

  httplib::Client c(url);
  auto h = c.Get("/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(json::parse(h->body)["version"], "1.2.3");
  auto me = c.Get("/api/v1/uploads/me", {{"Authorization", "Bearer demo-token"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);

  // The default action of SIGTERM would end the process by signal and fail WIFEXITED, so the
  // program has to catch it and return 0.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Closed after the program has ended, so that output written while it shuts down does not meet a
  // pipe without a reader.
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kms::devserver
