// Asset downloads: opening one stored file with resumption (Open), the files
// of a list of photos (Files) and of a whole project (ProjectFiles).
#include <fmt/format.h>

#include "base/strings.h"
#include "kamvio/client.h"

namespace kms::kamvio {

// Open turns one asset request into a stream plus the facts needed to resume it: where the stream
// starts, the full size and the entity tag. It sends its request directly instead of through Do,
// so nothing is retried here; a caller resumes by calling again with the offset it reached and the
// tag it was given. The parsing helpers serve that exchange, unquote reading the tag that Quote
// writes back into the next request. ProjectFiles gathers photos collection by collection and
// hands each list to Files, which does no requests itself.
const Error ErrNoOriginal = Error::Sentinel("server nemá originál tohoto souboru (video ve Streamu)");

namespace {

// An asset request follows a redirect only while fewer requests than this
// have been made: at most 4 redirects.
constexpr int kMaxAssetRequests = 5;
// How much of a failed answer is read for its error.
constexpr int64_t kMaxErrorBody = 65536;

// The value of one hexadecimal digit, or -1.
int hexDigit(char c) {
  // Each range is offset to its value, so 'b' gives 1 + 10 = 11.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
  // Surrogates and values past the last code point have no UTF-8 form and become U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Two bytes hold 11 bits, the top five in the first. U+010D gives 0xC0 | 4 = C4 and 0x80 |
    // 0x0D = 8D.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Three bytes hold 16 bits as 4 + 6 + 6. U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The content of a double-quoted string with Go's escapes (the form Quote
// writes); nullopt when `s` is not one.
std::optional<std::string> unquoteDouble(std::string_view s) {
  // The length check comes first because a lone quote is both the first and the last character.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    // The outer quotes are gone by now, so a bare quote means the string ended early: "a"b" is
    // refused.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    // A backslash at the very end means that it escaped the closing quote, so the string was never
    // closed.
    if (++i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        // The digit count is fixed by the letter, 2, 4 or 8, and fewer digits make the whole
        // string invalid.
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) {
          int d = hexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendUTF8(out, v);
        }
        break;
      }
      default:
        // An octal escape has exactly three digits, the first already in `e`. \101 gives 1, then
        // 8, then 65, which is 'A'.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return std::nullopt;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t k = 0; k < 2; k++) {
            char d = s[i + k];
            if (d < '0' || d > '7') return std::nullopt;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          // Three octal digits reach 511, but the result must fit one byte: \377 is 255 and
          // passes, \400 is 256 and fails.
          if (v > 255) return std::nullopt;
          i += 2;
          out += static_cast<char>(v);
          break;
        }
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view v) {
  v = TrimSpace(v);
  constexpr std::string_view kPrefix = "bytes ";
  if (!v.starts_with(kPrefix)) return std::nullopt;
  v.remove_prefix(kPrefix.size());
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = v.substr(0, slash);
  const std::string_view length = v.substr(slash + 1);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = ParseInt(range.substr(0, dash));
  if (!first) return std::nullopt;
  ContentRange r;
  r.First = *first;
  if (length == "*") {
    // The server knows the range but not the full size; -1 keeps that apart from an empty file.
    r.Total = -1;
  } else {
    auto total = ParseInt(length);
    if (!total) return std::nullopt;
    r.Total = *total;
  }
  return r;
}

std::string unquote(std::string_view tag) {
  tag = TrimSpace(tag);
  // The weak marker stands outside the quotes, so it must go before the quotes can be recognised:
  // W/"abc" becomes abc.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (auto inner = unquoteDouble(tag)) return *inner;
  // A tag that is not a valid quoted string is kept as it stands rather than dropped.
  return std::string(tag);
}

Result<Content> Client::Open(const Context& ctx, std::string_view assetID, int64_t offset,
                             std::string_view etag) const {
  net::Request req = TRY(net::NewRequest(ctx, "GET", baseText_ + "/api/v1/assets/" + net::PathEscape(assetID)));
  req.header.Set("Authorization", "Bearer " + token_);
  if (!userAgent_.empty()) req.header.Set("User-Agent", userAgent_);
  // A start from 0 sends no Range and so asks for the plain whole file. An offset of 1000 sends
  // "bytes=1000-", with the end left open.
  if (offset > 0) {
    req.header.Set("Range", fmt::format("bytes={}-", offset));
    // With If-Range a server sends the rest only if the file still has this tag, and otherwise the
    // whole new file with 200. Without it, the tail of a changed file could be joined to the start
    // of the old one.
    if (!etag.empty()) req.header.Set("If-Range", Quote(etag));
  }

  // A copy of the client for this one request: the same transport (so the
  // journal sees every hop), no overall time-out (a large file takes as long
  // as it takes; the caller's context ends it) and a redirect rule of its own.
  net::Client h = http_;
  h.timeout = std::chrono::nanoseconds(0);
  h.redirect.follow = true;
  h.redirect.max = kMaxAssetRequests;
  h.redirect.check = [](net::Request& next, int made) -> Status {
    // `made` is compared before the next hop is sent, so a redirect loop ends with an error.
    if (made >= kMaxAssetRequests) return Fail(Error("příliš mnoho přesměrování"));
    // Storage locations are signed by their URL; the token stays with the API,
    // also on the same host under another port.
    next.header.Del("Authorization");
    return OK();
  };

  net::Response resp = TRY(h.Do(std::move(req)));
  if (resp.status == 200) {
    return Content{.Body = std::move(resp.body),
                   .Offset = 0,
                   .Total = resp.content_length,
                   .ETag = unquote(resp.header.Get("ETag"))};
  }
  // A 206 is accepted for offset 0 too, as long as its range starts there.
  if (resp.status == 206) {
    const std::string cr = resp.header.Get("Content-Range");
    auto r = parseContentRange(cr);
    // The caller appends this body at `offset`, so a different start would corrupt the file. After
    // asking from 1000, an answer "bytes 0-999/5000" is refused.
    if (!r || r->First != offset) {
      resp.body->Close();
      return Fail(Errorf("server poslal jiný rozsah ({}), čekal jsem od {}", Quote(cr), offset));
    }
    return Content{
        .Body = std::move(resp.body), .Offset = r->First, .Total = r->Total, .ETag = unquote(resp.header.Get("ETag"))};
  }

  // The error text is read before the body is closed, and the limit keeps a huge error page from
  // being loaded whole.
  std::string data = net::ReadUpTo(*resp.body, kMaxErrorBody);
  resp.body->Close();
  APIError api = apiError(resp.status, data);
  if (resp.status == 401) return Fail(Errorf("{} ({})", ErrUnauthorized, api.Text()));
  // The code is compared as well as the status; a 409 with another code goes on to the general API
  // error below.
  if (resp.status == 409 && api.Code == "video_stream_no_original") return Fail(ErrNoOriginal);
  return Fail(MakeAPIError(api));
}

std::vector<RemoteFile> Files(const std::vector<Photo>& photos, std::string_view role,
                              std::string_view collectionTitle) {
  if (role.empty()) role = "source";
  std::vector<RemoteFile> out;
  for (const auto& p : photos) {
    // A photo without an asset of this role is skipped, so the result can be shorter than `photos`
    // and must not be matched to it by index.
    const kamvio::Asset* a = p.Asset(role);
    if (!a) continue;
    RemoteFile f;
    f.ID = a->ID;
    f.PhotoID = p.ID;
    f.Name = role == "source" ? p.Name : derivativeName(p.Name, role, a->Mime);
    f.Role = a->Role;
    f.Kind = p.Kind;
    f.Mime = a->Mime;
    f.Size = a->Size;
    f.SHA256 = a->SHA256;
    // A file that cannot be downloaded stays in the list with its reason; whoever downloads must
    // check this flag.
    f.Downloadable = a->Downloadable;
    f.Reason = a->Reason.value_or("");
    f.CreatedAt = p.CreatedAt;
    f.CollectionTitle = std::string(collectionTitle);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<RemoteFile>> Client::ProjectFiles(const Context& ctx, std::string_view projectID,
                                                     std::string_view role) const {
  // The type needs its namespace here, because inside Client the plain name means the member
  // function Collections.
  kamvio::Collections cols = TRY(Collections(ctx, projectID));
  std::vector<RemoteFile> out;
  for (const auto& c : cols.List) {
    std::vector<Photo> photos = TRY(CollectionPhotos(ctx, c.ID));
    // Nothing removes duplicates: a photo listed by two collections appears twice, once under each
    // title.
    auto files = Files(photos, role, c.Title);
    out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  // The totals that came with the collections tell whether there is anything to ask for, which
  // saves a request when all photos are in collections.
  if (cols.Unassigned.Photos > 0) {
    std::vector<Photo> photos = TRY(UnassignedPhotos(ctx, projectID));
    auto files = Files(photos, role, kUnassignedTitle);
    out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
  return out;
}

}  // namespace kms::kamvio
