// A small tus 1.0.0 server on 127.0.0.1 for socket tests: uploads live in
// memory, PATCH bodies are streamed, and the next PATCH requests can be given
// faults. "/moved/<status>/<id>" answers every request with that redirect to
// "/land/<id>", which answers anything with 200 and the upload's full length
// as its offset: a client that follows would believe the upload complete.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace kms::tus::testing {

class MiniTus {
 public:
  enum class Fault {
    None,
    Unavailable,  // 503 after reading the body, nothing stored
    NoOffset,     // stores the body, answers 204 without Upload-Offset
    EmptyOffset,  // stores the body, answers 204 with an empty Upload-Offset
    Stall,        // stops reading the body until the connection is given up
  };

  MiniTus() {
    svr_.Get(R"(/files/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      heads_++;
      auto it = uploads_.find(req.matches[1]);
      if (it == uploads_.end()) {
        res.status = 404;
        return;
      }
      res.status = 200;
      res.set_header("Tus-Resumable", "1.0.0");
      res.set_header("Upload-Offset", std::to_string(it->second.data.size()));
      res.set_header("Upload-Length", std::to_string(it->second.length));
      res.set_header("Cache-Control", "no-store");
    });
    svr_.Patch(R"(/files/([A-Za-z0-9]+))", [this](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) { patch(req, res, reader); });
    auto moved = [this](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/land/" + std::string(req.matches[2]), std::stoi(req.matches[1]));
    };
    svr_.Get(R"(/moved/(\d+)/([A-Za-z0-9]+))", moved);
    svr_.Patch(R"(/moved/(\d+)/([A-Za-z0-9]+))", moved);
    auto land = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      landed_++;
      res.status = 200;
      res.set_header("Upload-Offset", std::to_string(uploads_[req.matches[1]].length));
    };
    svr_.Get(R"(/land/([A-Za-z0-9]+))", land);
    svr_.Patch(R"(/land/([A-Za-z0-9]+))", land);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MiniTus() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }

  std::string url(const std::string& id) const { return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + id; }
  std::string movedURL(int status, const std::string& id) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/moved/" + std::to_string(status) + "/" + id;
  }
  // Requests that reached "/land/...".
  int landed() {
    std::lock_guard lk(mu_);
    return landed_;
  }
  void create(const std::string& id, int64_t length, std::string data = "") {
    std::lock_guard lk(mu_);
    uploads_[id] = {length, std::move(data)};
  }
  std::string data(const std::string& id) {
    std::lock_guard lk(mu_);
    return uploads_[id].data;
  }
  void fault(Fault f) {
    std::lock_guard lk(mu_);
    faults_.push_back(f);
  }
  int heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  int patches() {
    std::lock_guard lk(mu_);
    return patches_;
  }

 private:
  struct upload {
    int64_t length = 0;
    std::string data;
  };

  void patch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Fault f = Fault::None;
    std::string id = req.matches[1];
    bool found, offsetOK, typeOK;
    {
      std::lock_guard lk(mu_);
      patches_++;
      if (!faults_.empty()) {
        f = faults_.front();
        faults_.pop_front();
      }
      auto it = uploads_.find(id);
      found = it != uploads_.end();
      offsetOK = found && req.get_header_value("Upload-Offset") == std::to_string(it->second.data.size());
      typeOK = req.get_header_value("Content-Type") == "application/offset+octet-stream" &&
               req.get_header_value("Tus-Resumable") == "1.0.0";
    }
    std::string body;
    if (f == Fault::Stall) {
      // Takes the first bytes, then stops reading until the client gives up
      // (or the test ends).
      reader([&](const char*, size_t) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(5), [&] { return released_; });
        return false;
      });
      res.status = 500;
      return;
    }
    reader([&](const char* data, size_t len) {
      body.append(data, len);
      return true;
    });
    std::lock_guard lk(mu_);
    if (!found) {
      res.status = 404;
      return;
    }
    if (!typeOK) {
      res.status = 415;
      return;
    }
    // The offset is checked again where the bytes are stored: a PATCH the
    // client gave up on may still be read here after its successor started
    // (a slow machine), and its bytes must not land twice.
    offsetOK = req.get_header_value("Upload-Offset") == std::to_string(uploads_[id].data.size());
    if (!offsetOK) {
      res.status = 409;
      return;
    }
    if (f == Fault::Unavailable) {
      res.status = 503;
      res.set_content(R"({"error":"unavailable","message":"zkuste později"})", "application/json");
      return;
    }
    auto& u = uploads_[id];
    u.data += body;
    res.status = 204;
    res.set_header("Tus-Resumable", "1.0.0");
    if (f == Fault::EmptyOffset)
      res.set_header("Upload-Offset", "");
    else if (f != Fault::NoOffset)
      res.set_header("Upload-Offset", std::to_string(u.data.size()));
  }

  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, upload> uploads_;
  std::deque<Fault> faults_;
  int heads_ = 0;
  int patches_ = 0;
  int landed_ = 0;
};

}  // namespace kms::tus::testing
