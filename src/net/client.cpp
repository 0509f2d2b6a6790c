// Client: the overall time-out and the redirect rules on top of a Transport.
#include <algorithm>

#include "base/strings.h"
#include "net/curl_transport.h"
#include "net/detail.h"
#include "net/http.h"

namespace kms::net {
namespace {

// A response body that ends the client's time-out when it is closed or read
// to its end, and names the time-out in the error of a read it cut short.
class TimeoutBody final : public Body {
 public:
  TimeoutBody(std::unique_ptr<Body> inner, Context timer, Context parent, CancelFunc cancel)
      : inner_(std::move(inner)), timer_(std::move(timer)), parent_(std::move(parent)), cancel_(std::move(cancel)) {}
  ~TimeoutBody() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_->Read(buf);
    if (!n) {
      if (timedOut()) return Fail(Errorf("{} (Client.Timeout or context cancellation while reading body)", n.error()));
      return n;
    }
    if (*n == 0) stop();
    return n;
  }

  void Close() override {
    inner_->Close();
    stop();
  }

 private:
  bool timedOut() const { return timer_.IsDone() && !parent_.IsDone(); }
  void stop() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }

  std::unique_ptr<Body> inner_;
  Context timer_, parent_;
  CancelFunc cancel_;
};

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // An IPv6 address (or zone) is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  if (sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

struct RedirectStep {
  bool follow = false;
  std::string method;
  bool include_body = false;
};

RedirectStep redirectBehavior(const Request& req, const Response& resp, const Request& first) {
  RedirectStep s;
  switch (resp.status) {
    case 301:
    case 302:
    case 303:
      s.follow = true;
      s.method = req.method;
      // Only GET and HEAD keep their method; every other becomes a GET without body.
      if (req.method != "GET" && req.method != "HEAD") s.method = "GET";
      break;
    case 307:
    case 308:
      s.follow = true;
      s.method = req.method;
      s.include_body = true;
      // A body that cannot be produced again cannot be sent again: the 3xx
      // answer is handed to the caller as it is.
      if (!first.get_body && first.body && first.content_length != 0) s.follow = false;
      if (resp.header.Get("Location").empty()) s.follow = false;
      break;
    default:
      break;
  }
  return s;
}

// Reads a little of a body so that a small one lets its connection be reused, then closes it.
void discardBody(Response& resp) {
  if (!resp.body) return;
  if (resp.content_length == -1 || resp.content_length <= 2048)
    DrainAndClose(*resp.body, 2048);
  else
    resp.body->Close();
}

}  // namespace

Result<Response> Client::Do(Request req) const {
  std::shared_ptr<Transport> tr = transport ? transport : DefaultTransport();
  const std::string op = req.method;

  Context parent = req.ctx;
  Context timer;
  CancelFunc cancel;
  if (timeout.count() > 0) {
    auto [c, f] = WithTimeout(parent, timeout);
    timer = c;
    cancel = f;
    req.ctx = c;
  }
  auto didTimeout = [&] { return cancel && timer.IsDone() && !parent.IsDone(); };
  auto stopTimer = [&] {
    if (cancel) cancel();
  };

  const Request first = req;
  bool strip = false;
  int requests = 0;
  Response resp;
  RedirectStep step;  // what the last answer asks for
  for (;;) {
    if (requests > 0) {
      std::string loc = resp.header.Get("Location");
      if (loc.empty()) break;  // a 3xx without a target is the answer
      auto ref = URL::Parse(loc);
      if (!ref) {
        discardBody(resp);
        stopTimer();
        // A target that does not parse cannot be cleaned of a signature it
        // may carry, so the text names only what is wrong with it.
        const Error& why = ref.error().Cause() ? *ref.error().Cause() : ref.error();
        return Fail(
            detail::URLError(op, req.url.String(),
                             Error::Wrap(fmt::format("failed to parse Location header: {}", why.Text()), ref.error())));
      }
      Request next;
      next.ctx = first.ctx;
      next.method = step.method;
      next.url = req.url.ResolveReference(*ref);
      if (step.include_body && first.get_body) {
        auto b = first.get_body();
        if (!b) {
          discardBody(resp);
          stopTimer();
          return Fail(detail::URLError(op, req.url.String(), b.error()));
        }
        next.body = std::shared_ptr<Body>(std::move(*b));
        next.get_body = first.get_body;
        next.content_length = first.content_length;
      }
      next.header = first.header;
      // Credentials stay with the first host and its subdomains and never
      // leave https (for plain http), not even on the same host; once a
      // redirect leaves them they are gone for the rest of the chain.
      if (!strip && first.url.host != next.url.host &&
          !isDomainOrSubdomain(ToLower(next.url.Hostname()), ToLower(first.url.Hostname())))
        strip = true;
      if (req.url.scheme == "https" && next.url.scheme != "https") strip = true;
      if (strip && redirect.drop_auth) {
        for (const char* k : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(k);
      }
      Status ok = OK();
      if (requests > redirect.max)
        ok = Fail(Error(fmt::format("stopped after {} redirects", redirect.max)));
      else if (redirect.check)
        ok = redirect.check(next, requests);
      discardBody(resp);
      if (!ok) {
        stopTimer();
        return Fail(detail::URLError(op, loc, ok.error()));
      }
      req = std::move(next);
    }

    ++requests;
    auto r = tr->RoundTrip(req);
    if (!r) {
      Error err = r.error();
      if (didTimeout()) err = Errorf("{} (Client.Timeout exceeded while awaiting headers)", err);
      stopTimer();
      return Fail(detail::URLError(op, req.url.String(), err));
    }
    resp = std::move(*r);
    if (!resp.body) resp.body = StringBody("");
    if (!redirect.follow) break;
    step = redirectBehavior(req, resp, first);
    if (!step.follow) break;
  }

  resp.request = req;
  if (cancel) resp.body = std::make_unique<TimeoutBody>(std::move(resp.body), timer, parent, cancel);
  return resp;
}

}  // namespace kms::net
