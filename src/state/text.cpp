#include "state/text.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <ostream>

#include "base/strings.h"

namespace kms::state {

Text::Text(std::string_view s) {
  if (s.empty()) return;
  // The length is kept in 32 bits; a longer text is refused as std::string
  // refuses one past its max_size, never cut.
  if (s.size() > UINT32_MAX) throw std::length_error("Text: longer than 4 GiB");
  void* block = ::operator new(sizeof(Rep) + s.size() + 1);
  rep_ = new (block) Rep{{1}, static_cast<uint32_t>(s.size())};
  char* out = reinterpret_cast<char*>(rep_ + 1);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
}

Text& Text::operator+=(std::string_view s) {
  if (!s.empty()) *this = Text(str().append(s));
  return *this;
}

void Text::release() noexcept {
  if (!rep_) return;
  // The last owner frees the block; acq_rel orders every other owner's reads
  // before it.
  if (rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    ::operator delete(rep_);
  }
  rep_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

void PrintTo(const Text& t, std::ostream* os) { *os << Quote(t.view()); }

void to_json(Json& j, const Text& t) { j = std::string(t.view()); }

void from_json(const Json& j, Text& t) { t = j.get_ref<const std::string&>(); }

}  // namespace kms::state
