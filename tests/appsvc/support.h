// Test support shared by the service and command-line tests: a temporary
// data directory, media files to queue, and the stand-in server with one
// signed-up account.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "devserver/server.h"
#include "support/testing.h"

namespace kms::testing {

// Writes `size` bytes of a pattern that differs per `seed`.
inline void writeFile(const std::string& path, size_t size, int seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 31 + seed * 7919 + i / 977) & 0xff);
  std::ofstream(path, std::ios::binary) << data;
}

inline constexpr const char* kToken = "tok-jana";
inline constexpr const char* kUser = "Jana Nováková";

inline std::unique_ptr<devserver::Server> startServer(devserver::Options o = {}) {
  o.read_timeout = std::chrono::seconds(2);
  auto srv = std::make_unique<devserver::Server>(o);
  auto r = srv->Start();
  EXPECT_TRUE(r) << r.error();
  devserver::Account a;
  a.id = 1;
  a.name = kUser;
  a.email = "jana@example.invalid";
  srv->AddAccount(kToken, a);
  return srv;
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

}  // namespace kms::testing
