// One sign-in: the secrets, the authorization URL, the loopback callback
// server with its result page, and the wait for the code with its exchange.
#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "net/url.h"
#include "sso/sso.h"

namespace kms::sso {

namespace {

constexpr int64_t kMaxTokenResponse = 1 << 20;  // 1 MiB
constexpr time_t kHeaderReadTimeoutSec = 10;
// Idle browser connections (keep-alive, pre-connects) end after this, so
// that closing the flow does not wait on them.
constexpr time_t kIdleConnectionSec = 1;
constexpr auto kCloseWait = std::chrono::seconds(1);
constexpr size_t kServerThreads = 4;
constexpr size_t kMaxCallbackBody = 64 << 10;

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Error canceled(const Context& ctx) {
  const char* text = "přihlášení přes SSO bylo zrušeno";
  if (auto cause = ctx.Err()) return Error::Wrap(text, *cause);
  return Error(text);
}

// A string member of the token response; anything else leaves it empty, the
// way a lenient decoder would.
std::string stringField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace detail {

Result<std::string> random(size_t n) {
  std::string b(n, '\0');
  try {
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(b.data()), b.size()));
  } catch (const std::exception&) {
    return Fail(Error("systém nedal náhodná čísla pro přihlášení přes SSO"));
  }
  return Base64URLEncode(b);
}

std::string challenge(std::string_view verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return Base64URLEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string scopeList(const std::vector<std::string>& scopes) {
  std::vector<std::string> out{"openid"};
  for (const auto& s : scopes)
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return Join(out, " ");
}

std::string authURL(const std::string& endpoint, const std::string& query) {
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string page(const Error* err) {
  const std::string heading = err ? "Přihlášení se nepovedlo" : "Přihlášeno";
  const std::string colour = err ? "#c62828" : "#2e7d32";
  const std::string text = err ? err->Text()
                               : "Přihlášení přes SSO je hotové. Vrať se do aplikace Kamvio Media Sync, tohle okno "
                                 "můžeš zavřít.";
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"cs\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>{}</title>\n<style>\n"
      "html,body{{margin:0;height:100%;background:#121417;color:#e8eaed;"
      "font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif}}\n"
      "body{{display:flex;align-items:center;justify-content:center}}\n"
      ".card{{background:#23262b;border-radius:12px;padding:32px 36px;max-width:460px;margin:16px;"
      "box-shadow:0 8px 32px rgba(0,0,0,.45)}}\n"
      ".mark{{display:inline-block;background:#0b0c0e;color:#fff;font-weight:700;font-size:12px;"
      "letter-spacing:.08em;padding:4px 8px;border-radius:6px}}\n"
      "h1{{font-size:22px;margin:18px 0 10px;color:{}}}\n"
      "p{{color:#9aa0a6;line-height:1.5;margin:0}}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n<span class=\"mark\">KMV</span>\n"
      "<h1>{}</h1>\n<p>{}</p>\n</div>\n</body>\n</html>\n",
      htmlEscape("Kamvio Media Sync \u2014 " + heading), colour, htmlEscape(heading), htmlEscape(text));
}

}  // namespace detail

// The loopback server of one flow: cpp-httplib on a port of 127.0.0.1.
class Flow::server {
 public:
  httplib::Server http;
};

Result<std::unique_ptr<Flow>> Flow::Start(const Context& ctx, const net::Client* h, const Config& cfg,
                                          const Clock& clock) {
  std::unique_ptr<Flow> f(new Flow());
  f->cfg_ = cfg;
  f->h_ = h ? *h : DefaultClient();
  f->clock_ = &clock;
  f->prov_ = TRY(Discover(ctx, &f->h_, cfg.Issuer));

  f->state_ = TRY(detail::random(24));
  f->nonce_ = TRY(detail::random(24));
  f->verifier_ = TRY(detail::random(48));

  f->srv_ = std::make_unique<server>();
  httplib::Server& http = f->srv_->http;
  // No SO_REUSEPORT (cpp-httplib's default): no other socket may share the
  // port that receives the code.
  http.set_socket_options([](socket_t) {});
  http.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  errno = 0;
  const int port = http.bind_to_any_port("127.0.0.1");
  if (port < 0) return Fail(Errorf("listen tcp 127.0.0.1:0: {}", std::strerror(errno ? errno : EADDRNOTAVAIL)));

  f->redirect_ = fmt::format("http://127.0.0.1:{}/callback", port);

  net::Values q;
  q.Set("client_id", cfg.ClientID);
  q.Set("response_type", "code");
  q.Set("scope", detail::scopeList(cfg.Scopes));
  q.Set("redirect_uri", f->redirect_);
  q.Set("state", f->state_);
  q.Set("nonce", f->nonce_);
  q.Set("code_challenge", detail::challenge(f->verifier_));
  q.Set("code_challenge_method", "S256");
  f->authURL_ = detail::authURL(f->prov_.AuthURL, q.Encode());

  Flow* self = f.get();
  auto onCallback = [self](const httplib::Request& req, httplib::Response& res) {
    // Only the query of the address counts, never a form in the body.
    net::Values v;
    if (auto u = net::URL::Parse(req.target)) v = u->Query();
    Flow::callback cb = self->handle(v.Get("state"), v.Get("error"), v.Get("error_description"), v.Get("code"));
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(detail::page(cb.err ? &*cb.err : nullptr), "text/html; charset=utf-8");
    self->offer(std::move(cb));
  };
  http.Get("/callback", onCallback);
  http.Post("/callback", onCallback);
  http.Put("/callback", onCallback);
  http.Patch("/callback", onCallback);
  http.Delete("/callback", onCallback);
  http.Options("/callback", onCallback);
  // The provider's redirect carries everything in the address; no request here needs a body.
  http.set_payload_max_length(kMaxCallbackBody);
  http.set_read_timeout(kHeaderReadTimeoutSec, 0);
  http.set_keep_alive_timeout(kIdleConnectionSec);

  self->serveThread_ = std::thread([self] {
    self->srv_->http.listen_after_bind();
    self->served_.Fire();
  });
  // stop() only reaches a server whose accept loop runs: wait for it (it
  // starts within microseconds).
  while (!http.is_running() && !self->served_.Fired()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return f;
}

Flow::~Flow() {
  Close();
  if (serveThread_.joinable()) serveThread_.join();
}

Flow::callback Flow::handle(const std::string& state, const std::string& error, const std::string& description,
                            const std::string& code) const {
  if (state != state_) return {.code = {}, .err = Error("odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)")};
  if (!error.empty()) return {.code = {}, .err = Errorf("SSO přihlášení odmítlo: {} {}", error, description)};
  if (!code.empty()) return {.code = code, .err = std::nullopt};
  return {.code = {}, .err = Error("SSO nevrátilo kód")};
}

void Flow::offer(callback cb) {
  {
    std::lock_guard lk(resultMu_);
    if (result_) return;  // the first outcome stands; later ones only get their page
    result_ = std::move(cb);
  }
  resultReady_.Fire();
}

void Flow::Close() {
  closed_.Fire();
  std::lock_guard lk(closeMu_);
  if (stopped_ || !serveThread_.joinable()) return;
  stopped_ = true;
  srv_->http.stop();
  // The serving thread ends once the accept loop and every open connection
  // have; a request still being read is left to the destructor's join.
  if (served_.WaitFor(kCloseWait) && serveThread_.joinable()) serveThread_.join();
}

Result<Flow::Outcome> Flow::Wait(const Context& ctx) {
  struct Closer {
    Flow* f;
    ~Closer() { f->Close(); }
  } closer{this};

  WaitAny({resultReady_, ctx.Done(), closed_});
  if (ctx.IsDone()) return Fail(canceled(ctx));
  callback cb;
  {
    std::lock_guard lk(resultMu_);
    if (!result_) return Fail(canceled(ctx));  // closed before any callback came
    cb = *result_;
  }
  if (cb.err) return Fail(*cb.err);

  Outcome out;
  out.Tokens = TRY(exchange(ctx, cb.code));
  out.Identity = TRY(Verify(ctx, h_, cfg_.ClientID, out.Tokens.IDToken, nonce_, prov_, *clock_));
  return out;
}

Result<Tokens> Flow::exchange(const Context& ctx, const std::string& code) {
  net::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("redirect_uri", redirect_);
  form.Set("client_id", cfg_.ClientID);
  form.Set("code_verifier", verifier_);

  auto req = TRY(net::NewRequest(ctx, "POST", prov_.TokenURL));
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  req.SetBody(form.Encode());
  const Time now = clock_->Now();
  // The code and its verifier go to the token endpoint and nowhere else: a
  // redirect is not followed (its status is the answer).
  net::Client h = h_;
  h.redirect.follow = false;
  auto resp = TRY(h.Do(std::move(req)));
  const std::string body = net::ReadUpTo(*resp.body, kMaxTokenResponse);
  resp.body->Close();

  Json j = Json::object();
  if (auto parsed = ParseJson(body); parsed && parsed->is_object()) j = std::move(*parsed);
  Tokens t;
  t.AccessToken = stringField(j, "access_token");
  t.RefreshToken = stringField(j, "refresh_token");
  t.IDToken = stringField(j, "id_token");
  int64_t expiresIn = 0;
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) expiresIn = it->get<int64_t>();
  const std::string error = stringField(j, "error");
  const std::string description = stringField(j, "error_description");

  if (resp.status == 200 && !t.AccessToken.empty()) {
    t.Expiry = now.Add(std::chrono::seconds(expiresIn));
    return t;
  }
  if (!error.empty()) return Fail(Errorf("SSO token: {} {}", error, description));
  return Fail(Errorf("SSO token: HTTP {}", resp.status));
}

}  // namespace kms::sso
