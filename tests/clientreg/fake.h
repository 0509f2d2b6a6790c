// A scripted registry behind a fake transport: every request is recorded
// with its body, and a handler chosen by the test answers it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http.h"

namespace kms::clientreg::testing {

struct Seen {
  std::string method;
  std::string url;
  net::Header header;
  std::string body;
  Json json;            // the body parsed (null when it is not JSON)
  bool marked = false;  // the request's context carries kMark
};

// A context value tests put on a context to see whether it reached a request.
inline const int kMark = 0;

struct Answer {
  int status = 200;
  std::string body;
};

class FakeRegistry : public net::Transport {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  explicit FakeRegistry(Handler h = nullptr) : h_(std::move(h)) {}

  void handle(Handler h) {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }

  Result<net::Response> RoundTrip(const net::Request& req) override {
    Seen s;
    s.method = req.method;
    s.url = req.url.String();
    s.header = req.header;
    s.marked = req.ctx.Value(&kMark) != nullptr;
    if (req.get_body) {
      auto b = req.get_body();
      if (b) s.body = net::ReadAll(**b).value_or("");
    }
    if (auto j = ParseJson(s.body)) s.json = *j;
    Handler h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      h = h_;
    }
    Answer a = h ? h(s) : Answer{404, ""};
    net::Response r;
    r.status = a.status;
    r.status_text = std::to_string(a.status);
    r.proto = "HTTP/1.1";
    r.body = net::StringBody(std::move(a.body));
    r.request = req;
    return r;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Requests whose URL ends with `suffix`.
  int count(const std::string& suffix) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : seen_)
      if (s.url.ends_with(suffix)) n++;
    return n;
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;
  Handler h_;
  std::vector<Seen> seen_;
};

inline net::Client clientOn(std::shared_ptr<net::Transport> t) {
  net::Client c;
  c.transport = std::move(t);
  return c;
}

}  // namespace kms::clientreg::testing
