// The request core: building, sending and retrying requests, reading answers.
#include "kamvio/client.h"

#include <array>

#include "config/config.h"

namespace kms::kamvio {
namespace {

// Do drives an API call: it serialises the body, then runs once() up to four times and decides
// from the kind of error whether another attempt makes sense. That decision relies on how once()
// reports failures: a few statuses become fixed sentinel errors, the remaining ones an APIError
// that knows whether it is transient. Health stands apart, with one request and no Client, so an
// address can be tried before there is a token. Both check the address through serverURL and read
// answers through readLimited.
constexpr auto kDefaultTimeout = std::chrono::seconds(60);
constexpr auto kHealthTimeout = std::chrono::seconds(10);
constexpr int64_t kMaxHealthBytes = 65536;

// Reads at most `limit` bytes of the body and closes it. A read error ends
// the reading; what arrived before it counts.
std::string readLimited(net::Body& body, int64_t limit) {
  std::string out;
  std::array<char, 65536> buf;
  while (static_cast<int64_t>(out.size()) < limit) {
    // The last read asks for just what is left, so the limit is never passed. The answer limit of
    // 4194304 bytes is 64 full buffers of 65536.
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    auto n = body.Read(std::span<char>(buf.data(), want));
    // The caller cannot tell a read error from the end of the body; a JSON answer cut short shows
    // up as a parse error.
    if (!n || *n == 0) break;
    out.append(buf.data(), *n);
  }
  body.Close();
  return out;
}

Result<net::URL> serverURL(std::string_view address) {
  // The check runs on the normalised text, the same text that is then parsed, so what was checked
  // is what is used.
  std::string normalized = config::NormalizeServerURL(address);
  TRY(config::ValidateServerURL(normalized));
  return net::URL::Parse(normalized);
}

}  // namespace

Result<Client> Client::New(std::string_view serverURL_, std::string token, std::string userAgent,
                           std::optional<net::Client> http) {
  Client c;
  c.base_ = TRY(serverURL(serverURL_));
  // The text is kept beside the parsed URL because request URLs are made by appending a path to
  // it.
  c.baseText_ = c.base_.String();
  c.token_ = std::move(token);
  // A client passed in keeps its own time-out; the redirect rule below is set on it all the same.
  if (http) {
    c.http_ = std::move(*http);
  } else {
    c.http_.timeout = kDefaultTimeout;
  }
  // The bearer token must never follow a redirect to another host.
  c.http_.redirect.drop_auth = true;
  c.userAgent_ = std::move(userAgent);
  c.retries_ = 3;
  // Retries 1, 2 and 3 wait 1, 2 and 3 seconds, so a call that keeps failing spends 6 seconds
  // waiting.
  c.backoff_ = [](int n) -> Duration { return std::chrono::seconds(n); };
  return c;
}

Status Client::Do(const Context& ctx, std::string_view method, std::string_view path, const Json& body,
                  const Decoder& decode) const {
  // Serialised once: every attempt sends the same bytes.
  std::optional<std::string> payload;
  if (!body.is_null()) payload = DumpCompact(body);
  std::string url = baseText_ + std::string(path);

  std::optional<Error> last;
  // Attempt 0 is the first try and is not counted as a retry: 3 retries make at most 4 requests.
  for (int attempt = 0; attempt <= retries_; attempt++) {
    if (attempt > 0) {
      Duration wait = backoff_ ? backoff_(attempt) : Duration::zero();
      TRY(Sleep(ctx, wait));
    }
    auto st = once(ctx, method, url, payload ? &*payload : nullptr, decode);
    if (st) return OK();
    const Error& err = st.error();
    // This comes before the error is judged, because a cancelled request also fails like a broken
    // connection. The caller then gets the context's error and no further attempt is made.
    if (auto ce = ctx.Err()) return Fail(*ce);
    if (const auto* api = err.As<APIError>(); api && !api->Transient()) return st;
    // These sentinels carry no APIError, so the test above misses them and they would be retried.
    // What passes both tests, such as a transport error or a 2xx answer that does not parse, is
    // tried again.
    if (err.Is(ErrUnauthorized) || err.Is(ErrAlreadyExists) || err.Is(ErrTooLarge) || err.Is(ErrHashMismatch))
      return st;
    last = err;
  }
  // The loop runs at least once and gets here only after a failure, so `last` is set.
  return Fail(*last);
}

Status Client::once(const Context& ctx, std::string_view method, const std::string& url, const std::string* body,
                    const Decoder& decode) const {
  net::Request req = TRY(net::NewRequest(ctx, std::string(method), url));
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  req.header.Set("Accept", "application/json");
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.SetBody(*body);
  }
  if (!userAgent_.empty()) req.header.Set("User-Agent", userAgent_);

  net::Response resp = TRY(http_.Do(std::move(req)));
  // The body is read before the status is looked at, since error answers carry their code and
  // message in it.
  std::string data = readLimited(*resp.body, kMaxAnswerBytes);

  if (resp.status >= 200 && resp.status <= 299) {
    // An empty 2xx answer is a success and leaves the caller's record untouched.
    if (!decode || data.empty()) return OK();
    auto parsed = ParseJson(data);
    if (!parsed) return Fail(Errorf("odpověď Kamvio nejde přečíst: {}", parsed.error()));
    if (auto st = decode(*parsed); !st) return Fail(Errorf("odpověď Kamvio nejde přečíst: {}", st.error()));
    return OK();
  }

  APIError api = apiError(resp.status, data);
  switch (resp.status) {
    case 401:
      return Fail(Errorf("{} ({})", ErrUnauthorized, api.Text()));
    case 409:
      if (api.Code == "already_exists") return Fail(ErrAlreadyExists);
      if (api.Code == "hash_mismatch") return Fail(ErrHashMismatch);
      // A 409 with any other code leaves the switch and becomes an APIError, which keeps that code
      // for the caller.
      break;
    case 413:
      return Fail(Errorf("{} ({})", ErrTooLarge, api.Text()));
    default:
      break;
  }
  return Fail(MakeAPIError(api));
}

Result<ServerInfo> Health(const Context& ctx, std::string_view address, std::string_view userAgent,
                          std::optional<net::Client> http) {
  net::URL base = TRY(serverURL(address));
  net::Client client;
  if (http) {
    client = std::move(*http);
  } else {
    client.timeout = kHealthTimeout;
  }
  net::Request req = TRY(net::NewRequest(ctx, "GET", base.String() + "/health"));
  req.header.Set("Accept", "application/json");
  if (!userAgent.empty()) req.header.Set("User-Agent", std::string(userAgent));

  net::Response resp = TRY(client.Do(std::move(req)));
  // Nothing but 200 counts as healthy, not even another 2xx such as 204.
  if (resp.status != 200) {
    resp.body->Close();
    APIError api;
    api.Status = resp.status;
    api.Code = "health";
    return Fail(MakeAPIError(api));
  }
  std::string data = readLimited(*resp.body, kMaxHealthBytes);
  ServerInfo info;
  // Inside the lambda TRY returns to `decoded` instead of leaving Health, so parse and decode
  // errors both get the prefix below.
  auto decoded = [&]() -> Status {
    Json j = TRY(ParseJson(data));
    return FromJson(j, info);
  }();
  if (!decoded) return Fail(Errorf("Kamvio /health: {}", decoded.error()));
  // Missing keys do not fail the decoding, so an unrelated server that answers with some JSON
  // object is caught here.
  if (info.Version.empty()) return Fail(Error("Kamvio /health neuvádí verzi"));
  return info;
}

}  // namespace kms::kamvio
