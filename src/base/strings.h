// Small string helpers: Go-style quoting, hex, base64, case and trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kms {

// Go's strconv.Quote ("%q"): double quotes, backslash escapes for quotes,
// backslashes and control characters, printable Unicode kept as it is,
// invalid UTF-8 bytes as \x.. escapes.
std::string Quote(std::string_view s);

bool ValidUTF8(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}
std::optional<std::string> HexDecode(std::string_view hex);

// Standard base64 with padding, and unpadded base64url.
std::string Base64Encode(std::string_view data);
std::optional<std::string> Base64Decode(std::string_view s);  // accepts missing padding
std::string Base64URLEncode(std::string_view data);           // no padding
std::optional<std::string> Base64URLDecode(std::string_view s);

// Decimal integer parse of the whole text (optional leading '-'); nullopt on
// anything else, including overflow.
std::optional<int64_t> ParseInt(std::string_view s);

// A new id: 16 lower-case hex digits from 8 cryptographically random bytes.
std::string NewID();
// Fills `out` with cryptographically random bytes.
void RandomBytes(std::span<uint8_t> out);

// The identifier check shared by project, collection, grant and thumbnail
// ids: 1 to 128 characters, each an ASCII letter, digit, '.', '_' or '-'.
bool ValidIdentifier(std::string_view s);

}  // namespace kms
