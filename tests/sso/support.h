// Test support for the service's sign-on tests: a data directory whose
// instance names the stand-in server's scripted provider, and a browser that
// follows the provider's redirect to the loopback callback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "config/build.h"
#include "config/config.h"
#include "devserver/server.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/url.h"
#include "support/testing.h"

namespace kms::sso::testing {

// Writes config.json with one user instance "Studio" at `url` whose
// provider is `issuer`, made active. Returns the instance's id.
inline std::string writeConfig(const std::string& dir, const std::string& url, const std::string& issuer,
                               const std::string& clientID = std::string(config::SSOClientID())) {
  config::Config c = config::Defaults();
  auto id = c.AddInstance("Studio", url);
  EXPECT_TRUE(id);
  c.Instance(*id)->SSOIssuer = issuer;
  c.Instance(*id)->SSOClientID = clientID;
  EXPECT_TRUE(c.Activate(*id));
  EXPECT_TRUE(config::Save(dir, c));
  return *id;
}

// Plays the browser: opens the address and follows the provider's redirect
// to the loopback callback. The result page's status and text.
inline std::pair<int, std::string> browse(const std::string& url) {
  net::Client b;
  b.timeout = std::chrono::seconds(10);
  b.transport = net::NewCurlTransport();  // its connections end with it
  auto req = net::NewRequest(Context::Background(), "GET", url);
  EXPECT_TRUE(req) << url;
  if (!req) return {0, ""};
  req->header.Set("Connection", "close");
  auto resp = b.Do(std::move(*req));
  EXPECT_TRUE(resp) << resp.error().Text();
  if (!resp) return {0, ""};
  auto text = net::ReadAll(*resp->body);
  return {resp->status, text ? *text : ""};
}

// The loopback port named by the redirect_uri of an authorization address.
inline int callbackPort(const std::string& authURL) {
  auto u = net::URL::Parse(authURL);
  auto r = net::URL::Parse(u->Query().Get("redirect_uri"));
  return std::stoi(r->Port());
}

inline bool portOpen(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Whether any file under `dir` contains `needle`.
inline bool anyFileContains(const std::string& dir, const std::string& needle) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Polls `cond` every 5 ms for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The text of the "zatím není založený" refusal for this build.
inline std::string clientMissingText() {
  auto u = net::URL::Parse(config::SSOIssuer());
  return "klient " + std::string(config::SSOClientID()) + " v SSO (" + u->Hostname() +
         ", realm orvex) zatím není založený";
}

}  // namespace kms::sso::testing
