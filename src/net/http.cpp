// Headers, in-memory bodies, body helpers and request construction.
#include "net/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/strings.h"
#include "net/detail.h"

namespace kms::net {
namespace {

// Stores header values under one canonical key spelling, serves in-memory bodies, reads streams
// into strings and builds checked requests. The Header methods that take a key pass it through
// CanonicalHeaderKey first, so a lookup matches whatever letter case the caller used. ReadAll and
// ReadUpTo go through readNow, which sleeps out ReadLater answers, while DrainAndClose calls Read
// directly and does not wait. NewRequest fills in context, method and URL; SetBody then sets body,
// factory and length together, because the three must describe the same bytes.
bool isTokenChar(unsigned char c) {
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  return !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// Serves its bytes once, from front to back; it cannot rewind, so a replay needs a new object from
// the request's factory.
class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(Error("http: read on closed body"));
    // off_ never passes the size, so the subtraction cannot wrap. Ten bytes read through a 4-byte
    // buffer come as 4, 4, 2 and then 0, which is the end signal. An empty buffer also gets 0,
    // even before the end.
    size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t off_ = 0;
  bool closed_ = false;
};

// The empty check is needed because all_of is true for an empty range. Letter case is not changed:
// "get" passes as it stands.
bool validMethod(std::string_view m) {
  return !m.empty() &&
         std::all_of(m.begin(), m.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

}  // namespace

// The first letter and each letter after a hyphen become upper case, the others lower:
// "x-request-ID" gives "X-Request-Id". Only ASCII letters are touched, so the result does not
// depend on the locale.
std::string CanonicalHeaderKey(std::string_view key) {
  // Keys with characters outside the token set are left as they are.
  for (unsigned char c : key)
    if (!isTokenChar(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Replaces the whole value list of the key, where Add appends to it.
void Header::Set(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)] = {std::move(value)}; }

void Header::Add(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)].push_back(std::move(value)); }

// An absent header and one with an empty value both give ""; use Has or Values to tell them apart.
std::string Header::Get(std::string_view key) const {
  const auto* vs = Values(key);
  return vs && !vs->empty() ? vs->front() : std::string();
}

// The pointer refers into the map: null when the key is absent, and dangling once Del removes the
// key.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view key) const { return m_.count(CanonicalHeaderKey(key)) != 0; }

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

Error ReadLaterError(std::chrono::nanoseconds wait) {
  return Error::WithPayload("net: body not ready", ReadLater{wait});
}

namespace {
// One Read that sleeps through ReadLater answers.
Result<size_t> readNow(Reader& r, std::span<char> buf) {
  for (;;) {
    auto n = r.Read(buf);
    if (n) return n;
    // Only a ReadLater payload means "try again"; other failures go back to the caller unchanged.
    const ReadLater* later = As<ReadLater>(n.error());
    if (!later) return n;
    // The floor of 100 microseconds keeps a zero or negative wait from turning this loop into a
    // busy spin.
    std::this_thread::sleep_for(std::max(later->wait, std::chrono::nanoseconds(std::chrono::microseconds(100))));
  }
}
}  // namespace

// A read error discards what was gathered so far, unlike ReadUpTo. A limit of 0 returns "" without
// touching the reader.
Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  char buf[32768];
  while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
    size_t want = sizeof buf;
    // Asking for no more than the remainder leaves later bytes in the reader. With a limit of
    // 40000, the first read asks for 32768 bytes and, if that is filled, the next for 7232.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    size_t n = TRY(readNow(r, std::span<char>(buf, want)));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// A negative limit reads nothing here, whereas ReadAll takes it as no limit. The result does not
// show whether the end, the limit or an error stopped the reading.
std::string ReadUpTo(Reader& r, int64_t limit) {
  std::string out;
  char buf[4096];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit - static_cast<int64_t>(out.size())));
    auto n = readNow(r, std::span<char>(buf, want));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void DrainAndClose(Body& b, int64_t limit) {
  char buf[16384];
  int64_t left = limit;
  while (left > 0) {
    // A ReadLater answer counts as an error here and ends the draining, so a paced body is closed
    // at once instead of being waited for.
    auto n = b.Read(std::span<char>(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf))));
    if (!n || *n == 0) break;
    left -= static_cast<int64_t>(*n);
  }
  b.Close();
}

std::unique_ptr<Body> StringBody(std::string data) { return std::make_unique<StringBodyImpl>(std::move(data)); }

void Request::SetBody(std::string data) {
  // The length must be taken before the next line moves the string away.
  content_length = static_cast<int64_t>(data.size());
  // The factory holds the bytes through this shared pointer, so copies of the Request share one
  // master string. Each body made from it gets its own copy and its own read position.
  auto shared = std::make_shared<const std::string>(std::move(data));
  body = StringBody(*shared);
  get_body = [shared]() -> Result<std::unique_ptr<Body>> { return StringBody(*shared); };
}

void Request::SetBody(std::shared_ptr<Body> b, int64_t length) {
  body = std::move(b);
  // A factory left from an earlier SetBody would replay the old bytes in place of this stream.
  get_body = nullptr;
  // A null body forces the length to 0, whatever the caller passed, so "no body" has one form.
  content_length = body ? length : 0;
}

// An empty method becomes GET. A parse failure is returned as URL::Parse words it; a missing
// scheme or host is reported through URLError, with method and URL in the text.
Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url) {
  if (method.empty()) method = "GET";
  if (!validMethod(method)) return Fail(Error(fmt::format("net/http: invalid method {}", Quote(method))));
  Request req;
  req.ctx = ctx;
  req.url = TRY(URL::Parse(url));
  if (req.url.scheme.empty())
    return Fail(detail::URLError(method, url, Error(fmt::format("unsupported protocol scheme {}", Quote("")))));
  if (req.url.host.empty()) return Fail(detail::URLError(method, url, Error("http: no Host in request URL")));
  // Moved only now, because the error paths above still need the method text.
  req.method = std::move(method);
  return req;
}

namespace detail {

// The views point at string literals and stay valid for the whole run. A code that is not listed,
// such as 306 or 599, gives "".
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

Error URLError(std::string_view method, std::string_view url, const Error& cause) {
  // "GET" is lowered to "get" and its first letter raised again to "Get". The fallback for an
  // empty method also guarantees that op[0] exists.
  std::string op = method.empty() ? std::string("Get") : ToLower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  // Error texts reach the page, the database and the transfer records: the
  // URL loses its user information and its secret query values, as in the
  // journal. Every caller passes a URL that parsed.
  std::string shown(url);
  if (auto u = URL::Parse(url)) shown = CleanURLOnHost(*u);
  return Error::Wrap(fmt::format("{} {}: {}", op, Quote(shown), cause.Text()), cause);
}

}  // namespace detail
}  // namespace kms::net
