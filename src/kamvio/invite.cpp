// Invite codes and links.
#include <algorithm>

#include "kamvio/supplier.h"
#include "net/url.h"

namespace kms::kamvio {

// Turns pasted text, either a bare code or an http(s) link, into an Invite in normal form. A link
// first gives its server and the part of its path after the last "/d/"; from there both kinds take
// the same steps: keep letters and digits, check prefix and length, replace look-alike characters
// and put the dashes back. Every refusal returns ErrNotInvite.
const Error ErrNotInvite = Error::Sentinel("to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky");

namespace {

constexpr size_t kCodeChars = 8;

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<Invite> ParseInvite(std::string_view text) {
  text = trim(text);
  Invite inv;
  std::string codeText(text);
  if (auto u = net::URL::Parse(text); u && (u->scheme == "https" || u->scheme == "http") && !u->host.empty()) {
    const auto at = u->path.rfind("/d/");
    if (at == std::string::npos) return Fail(ErrNotInvite);
    inv.Server = u->scheme + "://" + u->host;
    codeText = u->path.substr(at + 3);
  }
  // Only ASCII letters and digits count; dashes, spaces, dots and any other
  // character (also the bytes of non-ASCII letters) are dropped.
  std::string s;
  for (char ch : codeText) {
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) s.push_back(c);
  }
  std::string prefix;
  // The length tells the two prefixes apart: "KMV-D234-5678" keeps 11 characters and is a KMV code
  // that starts with D, while a KMVD code keeps 12.
  if (s.size() == 4 + kCodeChars && s.starts_with("KMVD")) {
    prefix = "KMVD";
  } else if (s.size() == 3 + kCodeChars && s.starts_with("KMV")) {
    prefix = "KMV";
  } else {
    return Fail(ErrNotInvite);
  }
  std::string rest = s.substr(prefix.size());
  for (char& c : rest) {
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
  }
  if (rest.find('U') != std::string::npos) return Fail(ErrNotInvite);
  inv.Code = prefix + "-" + rest.substr(0, 4) + "-" + rest.substr(4);
  inv.Dev = prefix == "KMVD";
  return inv;
}

}  // namespace kms::kamvio
