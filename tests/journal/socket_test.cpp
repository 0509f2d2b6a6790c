// One journal round trip over a real socket: curl transport beneath, a small
// HTTP server on 127.0.0.1.
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "journal/journal.h"
#include "net/curl_transport.h"

namespace kms::journal {
namespace {

TEST(JournalSocket, RoundTrip) {
  httplib::Server svr;
  // Written on the server's thread and read after th.join(), which is why it needs no lock.
  std::string got;
  svr.Post("/api/v1/login", [&](const httplib::Request& req, httplib::Response& res) {
    got = req.body;
    res.set_header("Set-Cookie", "sid=abc");
    res.set_content(R"({"access_token":"eyJ.secret","user":"eva"})", "application/json");
  });
  svr.set_keep_alive_max_count(1);  // the test ends without waiting for an idle connection
  // Binding before the thread starts makes the port known here, so the base URL can be built.
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto j = Journal::New({});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Naming the server as the journal's own host is what keeps the login path in e.url, with just
  // the password masked.
  j->SetServer(base);
  net::Client c;
  c.transport = net::NewCurlTransport();
  // From here on requests pass through the journal before they reach curl.
  c = j->Client(&c);

  auto req = net::NewRequest({}, "POST", base + "/api/v1/login?password=pw");
  ASSERT_TRUE(req.has_value());
  req->header.Set("Content-Type", "application/json");
  req->header.Set("Authorization", "Bearer top-secret");
  const std::string body = R"({"code":"1234","secret":"s"})";
  req->SetBody(body);
  auto resp = c.Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  // The checks below expect a finished entry, so the body is read to its end and closed first.
  auto text = net::ReadAll(*resp->body);
  ASSERT_TRUE(text.has_value());
  resp->body->Close();
  svr.stop();
  th.join();

  // The server and the caller get the real secrets. Masking touches the journal's copy alone.
  EXPECT_EQ(got, body);
  EXPECT_EQ(*text, R"({"access_token":"eyJ.secret","user":"eva"})");
  auto all = j->Since(0);
  ASSERT_EQ(all.size(), 1u);
  const Entry& e = all[0];
  EXPECT_TRUE(e.done);
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.url, base + "/api/v1/login?password=%3Cskryto%3E");
  EXPECT_EQ(e.req_header.at("Authorization"), "Bearer <skryto>");
  EXPECT_EQ(e.req_body, "{\n  \"code\": \"1234\",\n  \"secret\": \"<skryto>\"\n}");
  EXPECT_EQ(e.resp_header.at("Set-Cookie"), "<skryto>");
  EXPECT_EQ(e.resp_body, "{\n  \"access_token\": \"<skryto>\",\n  \"user\": \"eva\"\n}");
  // Sizes count the bytes received, not the longer indented text kept in resp_body.
  EXPECT_EQ(e.resp_size, static_cast<int64_t>(text->size()));
  auto s = j->Stats();
  EXPECT_EQ(s.requests, 1);
  EXPECT_EQ(s.sent, static_cast<int64_t>(body.size()));
  EXPECT_EQ(s.received, static_cast<int64_t>(text->size()));
  EXPECT_EQ(s.last_status, 200);
  EXPECT_EQ(s.proto, "HTTP/1.1");
  // Plain HTTP has no TLS version, hence the empty string.
  EXPECT_EQ(s.tls, "");
}

}  // namespace
}  // namespace kms::journal
