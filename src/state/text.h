// Text: an immutable string whose copies share one block, for the texts of
// queue items.
//
// A queue of 100,000 items holds sixteen texts an item, most of them empty
// or the same for every item (kind, content type, destination): as
// std::string they took 512 of an item's 784 bytes. A Text is one pointer
// (8 bytes; empty is null) to a block of its characters with a reference
// count; a copy shares the block, an assignment makes a new one. Reading it
// is reading a std::string_view, and it converts to one (and, copying, to a
// std::string), so code written for std::string fields mostly reads it as
// it is.
//
// Thread safety: a Text is a value. Copies in different threads may be read,
// copied and destroyed at the same time (the count is atomic); one Text
// object is not to be written while another thread uses that object.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"

namespace kms::state {

class Text {
 public:
  Text() = default;
  Text(std::string_view s);                              // NOLINT: implicit, like std::string
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const char* s) : Text(std::string_view(s)) {}     // NOLINT
  Text(const Text& o) noexcept : rep_(o.rep_) { retain(); }
  Text(Text&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  ~Text() { release(); }

  Text& operator=(const Text& o) noexcept {
    Text(o).swap(*this);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    Text(std::move(o)).swap(*this);
    return *this;
  }
  Text& operator=(std::string_view s) { return *this = Text(s); }
  Text& operator=(const std::string& s) { return *this = Text(s); }
  Text& operator=(const char* s) { return *this = Text(s); }
  // A new block with `s` appended.
  Text& operator+=(std::string_view s);

  void swap(Text& o) noexcept { std::swap(rep_, o.rep_); }
  void clear() noexcept { Text().swap(*this); }

  // The characters; data() of the view is never null ("" when empty), so
  // that C interfaces taking pointer and length see an empty text, not NULL.
  std::string_view view() const noexcept { return rep_ ? std::string_view(chars(), rep_->size) : std::string_view("", 0); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: implicit on purpose
  operator std::string() const { return str(); }                 // NOLINT: implicit on purpose

  // The characters, followed by a NUL ("" when empty).
  const char* c_str() const noexcept { return rep_ ? chars() : ""; }
  const char* data() const noexcept { return c_str(); }
  size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return rep_ == nullptr; }
  const char* begin() const noexcept { return c_str(); }
  const char* end() const noexcept { return c_str() + size(); }
  // t[t.size()] is the NUL, also of an empty (or moved-from) text, as with std::string.
  char operator[](size_t i) const noexcept { return c_str()[i]; }
  char front() const noexcept { return chars()[0]; }
  char back() const noexcept { return chars()[size() - 1]; }

  // The std::string_view operations of the same names.
  static constexpr size_t npos = std::string_view::npos;
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  bool contains(std::string_view s) const noexcept { return view().find(s) != npos; }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  size_t find_first_of(std::string_view s, size_t pos = 0) const noexcept { return view().find_first_of(s, pos); }
  size_t find_first_not_of(std::string_view s, size_t pos = 0) const noexcept {
    return view().find_first_not_of(s, pos);
  }
  size_t find_last_of(std::string_view s, size_t pos = npos) const noexcept { return view().find_last_of(s, pos); }
  std::string substr(size_t pos, size_t n = npos) const { return std::string(view().substr(pos, n)); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }

  // Whether two texts share one block (a copy of each other, or both empty).
  bool SharesWith(const Text& o) const noexcept { return rep_ == o.rep_; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.rep_ == b.rep_ || a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const Text& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Text& a, const Text& b) { return a.str().append(b.view()); }
  friend std::string operator+(const Text& a, const char* b) { return a.str().append(b); }
  friend std::string operator+(const char* a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Text& a, const std::string& b) { return a.str().append(b); }
  friend std::string operator+(const std::string& a, const Text& b) { return std::string(a).append(b.view()); }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    // the characters and a NUL follow
  };
  const char* chars() const noexcept { return reinterpret_cast<const char*>(rep_ + 1); }
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Text& t);
// Test output: the text in quotes.
void PrintTo(const Text& t, std::ostream* os);

void to_json(Json& j, const Text& t);
void from_json(const Json& j, Text& t);  // a string; throws Json::type_error on anything else

}  // namespace kms::state

namespace kms {
// PutOmit for a Text: the key with the text, omitted when empty.
inline void PutOmit(Json& j, const char* key, const state::Text& v) {
  if (!v.empty()) j[key] = std::string(v.view());
}
}  // namespace kms

template <>
struct std::hash<kms::state::Text> {
  size_t operator()(const kms::state::Text& t) const noexcept { return std::hash<std::string_view>{}(t.view()); }
};

template <>
struct fmt::formatter<kms::state::Text> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kms::state::Text& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
