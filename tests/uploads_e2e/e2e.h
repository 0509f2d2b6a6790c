// The upload engine with the real service and tus clients against the
// stand-in server on 127.0.0.1.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "devserver/server.h"
#include "hashing/hasher.h"
#include "kamvio/client.h"
#include "net/curl_transport.h"
#include "state/store.h"
#include "support/testing.h"
#include "syncer/manager.h"
#include "tus/client.h"

namespace kms::syncer::e2e {

// Gives the tests of this directory shared helpers: repeatable file contents, queue items built
// from files on disk, and a pair of clients with short waits. kToken ties both sides together,
// since a test registers account() under it and Clients::Make sends it. The items go into a store,
// and the clients are handed to the engine for a run.
inline constexpr const char* kToken = "tok-e2e";

using kms::testing::Sha256Hex;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// `size` pseudo-random bytes seeded by `seed`.
inline std::string bytesOf(const std::string& seed, int64_t size) {
  // The steps below map 0 to 0 for good, so the lowest bit is set to keep the state from ever
  // starting there.
  uint64_t x = std::hash<std::string>{}(seed) | 1;
  std::string s(static_cast<size_t>(size), '\0');
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 11);
  }
  return s;
}

// A queue item for `path` as intake makes it.
inline state::Item itemFor(const std::string& path, state::Dest dest = {}) {
  state::Item it;
  it.path = path;
  it.name = std::filesystem::path(path).filename().string();
  struct stat st {};
  // When stat fails, size and time keep their defaults and the item is still returned.
  if (::stat(path.c_str(), &st) == 0) {
    it.size = st.st_size;
    it.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  }
  it.kind = "video";
  it.content_type = "video/mp4";
  it.dest = std::move(dest);
  return it;
}

// The clients of one run, as the application makes them, with short waits.
struct Clients {
  std::unique_ptr<kamvio::Client> api;
  tus::Client tus;

  static Clients Make(const std::string& baseURL, Duration stall = 300ms) {
    Clients c;
    net::Client http;
    http.transport = net::NewCurlTransport();
    http.timeout = 30s;
    auto k = kamvio::Client::New(baseURL, kToken, "kamvio-uploader/test", http);
    EXPECT_TRUE(k) << (k ? "" : k.error().Text());
    c.api = std::make_unique<kamvio::Client>(std::move(*k));
    // Waits grow by 20 ms a try: n = 3 gives 60 ms.
    c.api->SetBackoff([](int n) { return std::chrono::milliseconds(20 * n); });
    net::Client th;
    net::CurlOptions co;
    co.response_header_timeout = 10s;
    th.transport = net::NewCurlTransport(co);
    c.tus = tus::New(th);
    // fault_run_test.cpp stalls a PATCH for 1500 ms, so the default of 300 ms makes the client
    // give up first.
    c.tus.stall_timeout = stall;
    c.tus.backoff = tus::ExpBackoff(10ms, 100ms);
    c.tus.user_agent = "kamvio-uploader/test";
    return c;
  }
};

inline devserver::Account account() {
  devserver::Account a;
  a.id = 1;
  a.name = "Fotograf";
  return a;
}

}  // namespace kms::syncer::e2e
