// Test support of the download suites: the stand-in server with one account
// in tenant "t1", a project "pr1" ("Svatba: Nováková") and assets made from
// byte patterns, and helpers to read files and the server's asset records.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "devserver/server.h"
#include "kamvio/assets.h"
#include "support/testing.h"

namespace kms::testing {

inline constexpr const char* kDLToken = "tok-download";
inline constexpr const char* kProjectID = "pr1";
inline constexpr const char* kProjectTitle = "Svatba: Nováková";

// `size` bytes of a pattern that differs per `seed`.
inline std::string pattern(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++)
    data[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7919 + i / 509) & 0xff);
  return data;
}

inline std::string slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// Compares file contents without printing megabytes of bytes on failure.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at byte " << i;
}

inline void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The stand-in server with the download account and its project.
class AssetServer {
 public:
  explicit AssetServer(devserver::Options o = {}) {
    o.read_timeout = std::chrono::seconds(5);
    srv = std::make_unique<devserver::Server>(o);
    auto r = srv->Start();
    EXPECT_TRUE(r) << r.error();
    devserver::Account a;
    a.id = 1;
    a.name = "Jana Nováková";
    a.tenants = {{"t1", "Studio Jana", "owner"}};
    a.default_tenant = "t1";
    srv->AddAccount(kDLToken, a);
    devserver::Project p;
    p.id = kProjectID;
    p.tenant_id = "t1";
    p.title = kProjectTitle;
    srv->AddProject(p);
  }

  struct AssetSpec {
    std::string name = {};
    std::string content = {};
    std::string collection = {};               // "" : no collection
    std::optional<int64_t> size = {};          // listed size; default: the true one
    std::optional<std::string> sha = {};       // listed SHA-256; default: the true one
    bool noSize = false, noSHA = false;        // listed as null
    bool stream = false;                       // kept only as a stream: no bytes, not downloadable
    bool downloadable = true;                  // listed as downloadable
    std::vector<devserver::Asset> extra = {};  // derivatives of the same version
    std::string thumbnail = "";                // the photo's thumbnail_asset_id
  };

  // A photo with one "source" asset; returns the photo's listed file.
  kamvio::RemoteFile add(const AssetSpec& s) {
    devserver::Asset a;
    a.id = "a" + NewID();
    a.role = "source";
    a.mime = s.stream ? "video/mp4" : "image/jpeg";
    if (!s.stream) {
      a.path = srv->AssetFile(s.content);
      a.size = s.size ? *s.size : static_cast<int64_t>(s.content.size());
      a.sha256 = s.sha ? *s.sha : Sha256Hex(s.content);
    } else {
      a.reason = "video_stream_no_original";
    }
    if (s.noSize) a.size.reset();
    if (s.noSHA) a.sha256.reset();
    a.downloadable = s.downloadable && !s.stream;
    devserver::Photo ph;
    ph.project_id = kProjectID;
    ph.collection_id = s.collection;
    ph.name = s.name;
    ph.kind = s.stream ? "video" : "photo";
    ph.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1600000000));
    ph.thumbnail_asset_id = s.thumbnail;
    std::vector<devserver::Asset> assets = {a};
    assets.insert(assets.end(), s.extra.begin(), s.extra.end());
    ph.versions.push_back(devserver::Version{.no = 1, .publish_state = {}, .created_at = {}, .assets = assets});
    const std::string photoID = srv->AddPhoto(ph);

    kamvio::RemoteFile f;
    f.ID = a.id;
    f.PhotoID = photoID;
    f.Name = s.name;
    f.Role = "source";
    f.Kind = ph.kind;
    f.Mime = a.mime;
    f.Size = a.size;
    f.SHA256 = a.sha256;
    f.Downloadable = a.downloadable;
    f.Reason = a.reason.value_or("");
    f.CreatedAt = Time::Unix(1600000000);
    f.CollectionTitle = "Obřad";
    return f;
  }

  // A derivative asset with its bytes, for AssetSpec::extra.
  devserver::Asset derivative(const std::string& role, const std::string& mime, const std::string& content) {
    devserver::Asset a;
    a.id = "t" + NewID();
    a.role = role;
    a.mime = mime;
    a.path = srv->AssetFile(content);
    a.size = static_cast<int64_t>(content.size());
    a.sha256 = Sha256Hex(content);
    return a;
  }

  std::vector<devserver::AssetRequest> requests(const std::string& asset) const {
    std::vector<devserver::AssetRequest> out;
    for (const auto& r : srv->AssetRequests())
      if (r.asset == asset) out.push_back(r);
    return out;
  }

  std::unique_ptr<devserver::Server> srv;
};

// A fault of the stand-in server on requests whose path starts with `path`.
inline devserver::Fault fault(const std::string& path, devserver::FaultKind kind, int times = 1, int64_t after = 0,
                              std::chrono::milliseconds duration = std::chrono::milliseconds(0), int status = 503) {
  devserver::Fault f;
  f.method = "GET";
  f.path_prefix = path;
  f.times = times;
  f.kind = kind;
  f.after_bytes = after;
  f.duration = duration;
  f.status = status;
  return f;
}

// Polls `cond` every 2 ms for up to `limit` (for a state another thread or
// process reaches without telling); true once it holds.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

inline int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace kms::testing
