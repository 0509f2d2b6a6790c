// PosIndex: the queue store's lookup from the hash of a string (an item's id,
// or its path) to the positions in the queue of the items it may belong to.
//
// An open-addressing table of 8-byte slots (a position and the low half of
// its hash), at most half full. Adding allocates nothing but the table's
// growth: as two std::unordered_multimaps the indexes of a 100,000-item
// queue took 8 MB and a tenth of its load time, as two of these 3 MB. A
// lookup may also give positions of other strings whose hash agrees in the
// low half: the caller compares the strings. Positions are only added; when
// they shift (a removal, a changed id or path) the store builds the index
// again. Not thread-safe: the store's mutex guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kms::state {

class PosIndex {
 public:
  void Clear() {
    slots_.clear();
    used_ = 0;
  }

  // Room for n positions without growing.
  void Reserve(size_t n) {
    if (2 * n > slots_.size()) rehash(2 * n);
  }

  void Add(size_t hash, size_t pos) {
    if (2 * (used_ + 1) > slots_.size()) rehash(2 * (used_ + 1));
    place(Slot{static_cast<uint32_t>(pos + 1), static_cast<uint32_t>(hash)});
    ++used_;
  }

  // Calls f(position) for each position added with a hash whose low half is
  // that of `hash`.
  template <class F>
  void ForEach(size_t hash, F&& f) const {
    if (slots_.empty()) return;
    const auto lo = static_cast<uint32_t>(hash);
    for (size_t i = lo & mask(); slots_[i].pos != 0; i = (i + 1) & mask()) {
      if (slots_[i].lo == lo) f(static_cast<size_t>(slots_[i].pos - 1));
    }
  }

 private:
  struct Slot {
    uint32_t pos = 0;  // position + 1; 0 is an empty slot
    uint32_t lo = 0;   // low half of the hash
  };

  size_t mask() const { return slots_.size() - 1; }

  void place(Slot s) {
    size_t i = s.lo & mask();
    while (slots_[i].pos != 0) i = (i + 1) & mask();
    slots_[i] = s;
  }

  void rehash(size_t atLeast) {
    size_t n = 16;
    while (n < atLeast) n *= 2;
    std::vector<Slot> old(n);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.pos != 0) place(s);
    }
  }

  std::vector<Slot> slots_;  // a power of two in size, or empty
  size_t used_ = 0;
};

}  // namespace kms::state
