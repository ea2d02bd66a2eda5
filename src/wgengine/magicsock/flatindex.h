// An open-addressed hash index for the peer map's per-packet lookups. Entries live in one array
// (linear probing, backward-shift deletion), so a lookup is usually one cache line with no node
// or bucket to chase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace hollin::magicsock {

template <class K, class V, class Hash>
class flatIndex {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  V* get(const K& k) {
    if (size_ == 0) return nullptr;
    for (size_t i = home(k);; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == k) return &s.val;
    }
  }
  const V* get(const K& k) const { return const_cast<flatIndex*>(this)->get(k); }
  bool contains(const K& k) const { return get(k) != nullptr; }

  // The value under k, default-made when k is new.
  V& operator[](const K& k) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      slot& s = slots_[i];
      if (!s.used) break;
      if (s.key == k) return s.val;
    }
    slots_[i].key = k;
    slots_[i].used = true;
    ++size_;
    return slots_[i].val;
  }

  bool erase(const K& k) {
    if (size_ == 0) return false;
    size_t i = home(k);
    for (;; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == k) break;
    }
    // Pull back every later entry of the run that may sit at the hole, so no probe stops early.
    for (size_t j = (i + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      if (((j - home(slots_[j].key)) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i] = slot{};
    --size_;
    return true;
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in no particular order. f must not change the index.
  template <class F>
  void forEach(F&& f) const {
    for (const slot& s : slots_) {
      if (s.used) f(s.key, s.val);
    }
  }

 private:
  struct slot {
    K key{};
    bool used = false;
    V val{};
  };

  // Fibonacci hashing spreads hashes whose low bits are weak (a counter in the first bytes).
  size_t home(const K& k) const {
    return size_t((uint64_t(Hash()(k)) * 0x9e3779b97f4a7c15ull) >> shift_) & mask_;
  }

  void grow() {
    std::vector<slot> old = std::move(slots_);
    const size_t n = old.empty() ? 16 : old.size() * 2;
    slots_ = std::vector<slot>(n);
    mask_ = n - 1;
    shift_ = 64;
    for (size_t m = n; m > 1; m >>= 1) --shift_;
    size_ = 0;
    for (slot& s : old) {
      if (s.used) (*this)[s.key] = std::move(s.val);
    }
  }

  std::vector<slot> slots_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
  size_t size_ = 0;
};

}  // namespace hollin::magicsock
