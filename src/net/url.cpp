// URL parsing and escaping. The rules follow Go's net/url closely, because
// the journal and the request signing compare URL texts with the ones the
// service and earlier versions of this program produce.
#include "net/url.h"

#include <algorithm>

#include "base/strings.h"
#include "net/detail.h"

namespace kms::net {
namespace {

// Splits URL text into the fields of URL, puts the text together again, and resolves references
// against a base. Parsing cuts from the outside in: URL::Parse takes off the fragment, parse the
// scheme and query, parseAuthority the user and host, and setPath decodes what is left. The Enc
// mode says which part of a URL is handled, and escape and unescape take their rules from it. Path
// and fragment are kept decoded, with the raw text beside them only when default escaping would
// not reproduce it. EscapedPath and EscapedFragment choose between the two forms, and urlString
// builds on them.
enum class Enc { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 0 for a non-hex character is no error signal; callers check with isHex first.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decides for one byte whether it must be written as %XX in the given part. unescape also uses it
// to reject raw characters in a host, so a change here alters what parses as well as what is
// printed.
bool shouldEscape(unsigned char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // Sub-delimiters, the port colon, IPv6 brackets and a few more stay as
  // they are in a host.
  if ((mode == Enc::Host || mode == Enc::Zone) &&
      std::string_view("!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos)
    return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These characters are delimiters in some parts and plain data in others. A "/" stays in a
      // path, where it separates segments, but becomes %2F inside a single segment.
      switch (mode) {
        case Enc::Path:
          return c == '?';
        case Enc::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      // Only "/", "?" and "@" get here, in host or zone mode; they would end the host, so they
      // fall through to being escaped.
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  // The rest is escaped, including "%", the space and bytes from 0x80 up.
  return true;
}

// Works byte by byte with upper-case hex digits, so UTF-8 "é" becomes "%C3%A9". A "%" is escaped
// too: text that is already escaped gets escaped twice, "%20" turning into "%2520".
std::string escape(std::string_view s, Enc mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Enc::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error(fmt::format("invalid URL escape {}", Quote(s))); }

// Two passes: the first checks the whole text, the second decodes. The second indexes past each
// "%" without a bounds check and relies on the first having passed.
Result<std::string> unescape(std::string_view s, Enc mode) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // For "%4" at i = 0 the size is 2, so i + 2 >= 2 rejects it before s[i + 2] is read. The
      // substr below clips itself to what is left for the message.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Fail(escapeError(bad));
      }
      std::string_view triple = s.substr(i, 3);
      // In a host, escapes are only allowed for bytes outside ASCII, except
      // "%25" which stands for the "%" of an IPv6 zone.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && triple != "%25") return Fail(escapeError(triple));
      // A zone may escape a "%", a space, or a byte that could stand unescaped in a host. "%20"
      // passes, while "%2F" fails because a slash may not appear in a host.
      if (mode == Enc::Zone) {
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (triple != "%25" && v != ' ' && shouldEscape(v, Enc::Host)) return Fail(escapeError(triple));
      }
      i += 3;
    } else {
      // Raw non-ASCII bytes pass in a host; a raw ASCII character that would need escaping, such
      // as a space, is refused.
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        return Fail(Error(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1)))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Enc::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether s is a valid escaped form for the mode (the sub-delimiters that
// shouldEscape is strict about are allowed here, as RFC 3986 allows them).
bool validEncoded(std::string_view s, Enc mode) {
  // A "%" is let through without looking at its digits; the callers run unescape afterwards, which
  // checks them.
  return std::all_of(s.begin(), s.end(), [mode](unsigned char c) {
    return std::string_view("!$&'()*+,;=:@[]%").find(c) != std::string_view::npos || !shouldEscape(c, mode);
  });
}

// Takes the port with its colon. "", ":" and ":8080" pass, "8080" does not; the size of the number
// is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Checks the raw text, so "%" is allowed and its digits are left to unescape. "@" is allowed
// because parseAuthority splits at the last one.
bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

bool containsCTL(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// rest is a view into the text given to getScheme, so that text must outlive it.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

Result<SchemeSplit> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 address holds colons of its own, so the port is looked for only after the
    // closing bracket.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Fail(Error(fmt::format("invalid port {} after host", Quote(colonPort))));
    // RFC 6874: an IPv6 zone, "%25" followed by the zone name.
    size_t zone = host.substr(0, i).find("%25");
    // The zone is decoded under its own, wider rules. "[fe80::1%25en0]:80" splits into "[fe80::1",
    // "%25en0" and "]:80" and comes out as "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = TRY(unescape(host.substr(0, zone), Enc::Host));
      auto h2 = TRY(unescape(host.substr(zone, i - zone), Enc::Zone));
      auto h3 = TRY(unescape(host.substr(i), Enc::Host));
      return h1 + h2 + h3;
    }
  } else {
    size_t i = host.rfind(':');
    if (i != std::string_view::npos) {
      std::string_view colonPort = host.substr(i);
      if (!validOptionalPort(colonPort))
        return Fail(Error(fmt::format("invalid port {} after host", Quote(colonPort))));
    }
  }
  return unescape(host, Enc::Host);
}

Status parseAuthority(std::string_view authority, URL& u) {
  // The last "@" separates the host, so in "a@b@h" the user is "a@b" and the host "h".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    u.host = TRY(parseHost(authority));
    return OK();
  }
  u.host = TRY(parseHost(authority.substr(at + 1)));
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  // The first colon ends the user name, so a password may contain colons. "u:" sets has_password
  // with an empty password, which lets printing keep the colon.
  size_t colon = userinfo.find(':');
  u.has_user = true;
  // A bad escape in the user information is not quoted: it is a piece of the
  // password.
  auto part = [](std::string_view p) -> Result<std::string> {
    auto r = unescape(p, Enc::UserPassword);
    if (!r) return Fail(Error("net/url: invalid URL escape in userinfo"));
    return r;
  };
  if (colon == std::string_view::npos) {
    u.user = TRY(part(userinfo));
  } else {
    u.user = TRY(part(userinfo.substr(0, colon)));
    u.password = TRY(part(userinfo.substr(colon + 1)));
    u.has_password = true;
  }
  return OK();
}

// "/a%20b" decodes to "/a b", which escapes back to the same text, so raw_path stays empty.
// "/a%2Fb" decodes to "/a/b" and would come back without its %2F, so the original text is kept.
Status setPath(URL& u, std::string_view p) {
  u.path = TRY(unescape(p, Enc::Path));
  if (escape(u.path, Enc::Path) == p)
    u.raw_path.clear();
  else
    u.raw_path = std::string(p);
  return OK();
}

Status setFragment(URL& u, std::string_view f) {
  u.fragment = TRY(unescape(f, Enc::Fragment));
  if (escape(u.fragment, Enc::Fragment) == f)
    u.raw_fragment.clear();
  else
    u.raw_fragment = std::string(f);
  return OK();
}

Result<URL> parse(std::string_view raw) {
  if (containsCTL(raw)) return Fail(Error("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = TRY(getScheme(raw));
  u.scheme = ToLower(split.scheme);
  std::string_view rest = split.rest;
  // A lone "?" at the very end is recorded as a flag, since an empty raw_query could not tell
  // "/a?" from "/a". "/a?b?" has two and takes the other branch, with the query "b?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.opaque = std::string(rest);
      return u;
    }
    // Avoid confusion with malformed schemes, like cache_object:foo/bar.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Fail(Error("first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    TRY(parseAuthority(authority, u));
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    // Remembers that "file:/p" came without "//", so that urlString does not add it.
    u.omit_host = true;
  }
  TRY(setPath(u, rest));
  return u;
}

// Removes "." and ".." segments after joining a reference path to a base (RFC 3986 5.2).
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // The reference replaces what follows the last slash of the base: "/a/b" with "../c" gives
    // "/a/../c", which the loop below reduces to "/c".
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  // dst starts with a slash, so the result is absolute even for a relative input. The empty
  // element before a leading "/" adds a second one, which is taken off at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    // Drops the last element written so far. At the top there is nothing left to drop, so surplus
    // ".." elements vanish.
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos)
        first = true;
      else
        dst += str.substr(0, index);
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// Leaves only scheme, opaque part, query and fragment (the result for an opaque reference or base).
void dropAuthorityAndPath(URL& u) {
  u.has_user = u.has_password = false;
  u.user.clear();
  u.password.clear();
  u.host.clear();
  u.path.clear();
  u.raw_path.clear();
}

// Parses the query into `m`, keeping the well-formed pairs; returns the first error.
std::optional<Error> parseQueryInto(Values& m, std::string_view query) {
  std::optional<Error> err;
  while (!query.empty()) {
    std::string_view key;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      key = query.substr(0, amp);
      query = query.substr(amp + 1);
    } else {
      key = query;
      query = {};
    }
    // A pair with a raw semicolon is skipped and parsing goes on: "a=1&b;c=2&d=3" keeps a and d
    // and reports an error.
    if (key.find(';') != std::string_view::npos) {
      if (!err) err = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first "=", so "a=1=2" has the value "1=2"; a key without "=" gets an empty
    // value.
    if (size_t eq = key.find('='); eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    m.Add(*k, std::move(*v));
  }
  return err;
}

// The fixed mask also hides the password's length; the user name is shown in both forms.
std::string userinfoString(const URL& u, bool redact) {
  std::string s = escape(u.user, Enc::UserPassword);
  if (u.has_password) {
    s.push_back(':');
    s += redact ? std::string("xxxxx") : escape(u.password, Enc::UserPassword);
  }
  return s;
}

std::string urlString(const URL& u, bool redact) {
  std::string buf;
  if (!u.scheme.empty()) {
    buf += u.scheme;
    buf.push_back(':');
  }
  if (!u.opaque.empty()) {
    buf += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
      if (u.omit_host && u.host.empty() && !u.has_user) {
        // "scheme:/path" keeps its empty authority out.
      } else {
        // With a scheme but no host, user or path there is nothing for "//" to introduce, so
        // "http:" stays as it is.
        if (!u.host.empty() || !u.path.empty() || u.has_user) buf += "//";
        if (u.has_user) {
          buf += userinfoString(u, redact);
          buf.push_back('@');
        }
        if (!u.host.empty()) buf += escape(u.host, Enc::Host);
      }
    }
    std::string path = u.EscapedPath();
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!path.empty() && path[0] != '/' && !u.host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a
      // scheme; "./" keeps it a path (RFC 3986 4.2).
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    buf.push_back('?');
    buf += u.raw_query;
  }
  // An empty fragment is not printed, so "x#" parses and comes back as "x".
  if (!u.fragment.empty()) {
    buf.push_back('#');
    buf += u.EscapedFragment();
  }
  return buf;
}

}  // namespace

size_t detail::SchemePrefixLength(std::string_view s) {
  auto split = getScheme(s);
  return split && !split->scheme.empty() ? split->scheme.size() + 1 : 0;
}

std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

// Keys come out sorted and the values of one key in stored order, so equal contents give equal
// text. Every pair adds at least "=", so testing buf for emptiness is enough to place the "&".
std::string Values::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : m_) {  // std::map iterates in key order
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) buf.push_back('&');
      buf += key;
      buf.push_back('=');
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// Strict: one malformed pair fails the whole query, while URL::Query drops that pair and keeps the
// others.
Result<Values> ParseQuery(std::string_view raw) {
  Values v;
  if (auto err = parseQueryInto(v, raw)) return Fail(*err);
  return v;
}

Result<URL> URL::Parse(std::string_view s) {
  std::string_view rest = s;
  std::string_view frag;
  bool has_frag = false;
  // The fragment goes first, so a "?" after the "#" belongs to it and does not start a query.
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    rest = s.substr(0, h);
    frag = s.substr(h + 1);
    has_frag = true;
  }
  auto wrap = [&](const Error& e) {
    return Error::Wrap(fmt::format("parse {}: {}", Quote(detail::CleanUnparsedURL(s)), e.Text()), e);
  };
  auto u = parse(rest);
  if (!u) return Fail(wrap(u.error()));
  if (has_frag) {
    if (auto st = setFragment(*u, frag); !st) return Fail(wrap(st.error()));
  }
  return u;
}

// Contains the password in full when there is one; Redacted masks it.
std::string URL::String() const { return urlString(*this, false); }

std::string URL::Redacted() const { return urlString(*this, true); }

std::string URL::Hostname() const {
  std::string_view h = host;
  // The port is cut only if what follows the last colon is a port. In "[::1]" that is ":1]", so
  // nothing is cut and only the brackets go, leaving "::1".
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// Gives "" when no port is written; no default is derived from the scheme.
std::string URL::Port() const {
  std::string_view h = host;
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon)))
    return std::string(h.substr(colon + 1));
  return "";
}

std::string URL::EscapedPath() const {
  // The raw form counts only while it still decodes to path. Code that changes path alone
  // therefore gets fresh escaping, not the stale text.
  if (!raw_path.empty() && validEncoded(raw_path, Enc::Path)) {
    auto p = unescape(raw_path, Enc::Path);
    if (p && *p == path) return raw_path;
  }
  // Default escaping would turn this into "%2A".
  if (path == "*") return "*";
  return escape(path, Enc::Path);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Enc::Fragment)) {
    auto f = unescape(raw_fragment, Enc::Fragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Enc::Fragment);
}

// The target has no user information or fragment, and an empty path becomes "/". An opaque part
// starting with "//" gets the scheme put back, which makes it an absolute URL.
std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) {
    result.push_back('?');
    result += raw_query;
  }
  return result;
}

Values URL::Query() const {
  Values v;
  (void)parseQueryInto(v, raw_query);
  return v;
}

// Starts from a copy of the reference and fills in from the base what it lacks. The setPath
// results can be ignored: the paths come from EscapedPath, and removing whole segments does not
// split an escape.
URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user) {
    // An absolute URI or a network-path reference: only dot segments go.
    (void)setPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    dropAuthorityAndPath(url);
    return url;
  }
  // An empty reference or a bare "#x" keeps the base's query. A reference of just "?" sets
  // force_query and so clears it.
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    if (ref.fragment.empty()) {
      url.fragment = fragment;
      url.raw_fragment = raw_fragment;
    }
  }
  // An opaque base has no path to join to, so its opaque part is taken over whole.
  if (ref.path.empty() && !opaque.empty()) {
    url.opaque = opaque;
    dropAuthorityAndPath(url);
    return url;
  }
  // The reference names no host, so host and user information come from the base as a set,
  // passwords included.
  url.host = host;
  url.user = user;
  url.password = password;
  url.has_user = has_user;
  url.has_password = has_password;
  (void)setPath(url, resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// "/" is escaped as well, so "a/b" stays one segment as "a%2Fb"; a whole path must be escaped
// segment by segment.
std::string PathEscape(std::string_view segment) { return escape(segment, Enc::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Enc::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Enc::QueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Enc::PathSegment); }

}  // namespace kms::net
