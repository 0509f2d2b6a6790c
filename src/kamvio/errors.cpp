// API errors, the sentinel errors and the excerpt of error bodies.
#include <fmt/format.h>

#include "base/strings.h"
#include "kamvio/client.h"

namespace kms::kamvio {

const Error ErrUnauthorized = Error::Sentinel("Kamvio token neplatí — přihlas se znovu");
const Error ErrAlreadyExists = Error::Sentinel("soubor už na serveru je");
const Error ErrHashMismatch = Error::Sentinel("server nahlásil jiný SHA-256 než klient");
const Error ErrTooLarge = Error::Sentinel("soubor je pro server příliš velký");
const Error ErrAnnounceUnsupported = Error::Sentinel("server ohlášení souborů nepodporuje");

std::string APIError::Text() const {
  if (!Message.empty()) return fmt::format("Kamvio HTTP {} {}: {}", Status, Code, Message);
  if (!Code.empty()) return fmt::format("Kamvio HTTP {} {}", Status, Code);
  if (!Body.empty()) return fmt::format("Kamvio HTTP {}, odpověď mimo API: {} (detail v Deníku HTTP)", Status, Body);
  return fmt::format("Kamvio HTTP {} bez těla odpovědi (detail v Deníku HTTP)", Status);
}

Error MakeAPIError(const APIError& e) { return Error::WithPayload(e.Text(), e); }

namespace {

// Decodes one code point of valid UTF-8 at s[i]; returns its length.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  r = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n && i + k < s.size(); k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Unicode white space (the White_Space property of the Latin-1 range and
// the space separators beyond it).
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

constexpr size_t kSnippetRunes = 160;

}  // namespace

std::string snippet(std::string_view body) {
  if (!ValidUTF8(body)) return "";
  // Every "<" up to the next ">" (line breaks included) becomes one space.
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    if (body[i] == '<') {
      size_t end = body.find('>', i + 1);
      if (end != std::string_view::npos) {
        text.push_back(' ');
        i = end + 1;
        continue;
      }
    }
    text.push_back(body[i++]);
  }
  // Words joined by single spaces, at most kSnippetRunes code points.
  std::string out;
  size_t runes = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    size_t n = decodeRune(text, i, r);
    if (isSpace(r)) {
      pendingSpace = !out.empty();
      i += n;
      continue;
    }
    if (pendingSpace) {
      if (runes == kSnippetRunes) return out + "…";
      out.push_back(' ');
      runes++;
      pendingSpace = false;
    }
    if (runes == kSnippetRunes) return out + "…";
    out.append(text, i, n);
    runes++;
    i += n;
  }
  return out;
}

APIError apiError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  if (auto j = ParseJson(body); j && j->is_object()) {
    // A key of another type counts as absent.
    if (auto it = j->find("error"); it != j->end() && it->is_string()) e.Code = it->get<std::string>();
    if (auto it = j->find("message"); it != j->end() && it->is_string()) e.Message = it->get<std::string>();
  }
  if (e.Code.empty() && e.Message.empty()) e.Body = snippet(body);
  return e;
}

}  // namespace kms::kamvio
