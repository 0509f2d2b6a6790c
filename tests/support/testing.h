// Small helpers shared by the test suites.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/strings.h"

namespace kms::testing {

// A fresh directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / ("kms-test-" + NewID())).string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

// SHA-256 of `data` as lower-case hex, computed by OpenSSL directly (not by
// the code under test).
inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace kms::testing
