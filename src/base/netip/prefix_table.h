// Persistent longest-prefix tables: PrefixTable<V> holds a value per prefix, PrefixSet only
// membership. A table is immutable; Insert and Delete return a new version that shares every
// unchanged node with the old one, so a published version can be read from any task while newer
// ones are made.
//
// Each family is a path-compressed binary trie: a node exists only for a prefix that holds a value
// or where two subtrees branch, so the shape is fixed by the contents and two tables compare
// node by node, skipping shared subtrees. A version that will be read often (a published table)
// can carry a flat index as well (BuildIndex): its lookups are a binary search over contiguous
// arrays instead of a walk through scattered nodes. Insert and Delete give versions without one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/netip/internal.h"
#include "base/netip/netip.h"

namespace hollin::netip {

namespace detail {

using U128 = unsigned __int128;

// Addresses as 128-bit keys with the first bit on top; IPv4 sits in the top 32 bits.
inline U128 TrieKey(const Addr& a) {
  if (a.Is4()) return U128(AddrAccess::Lo(a) & 0xffffffffu) << 96;
  return U128(AddrAccess::Hi(a)) << 64 | AddrAccess::Lo(a);
}
inline U128 TrieMask(int bits) { return bits == 0 ? U128(0) : ~U128(0) << (128 - bits); }
inline int TrieBit(U128 k, int i) { return int(k >> (127 - i)) & 1; }
// Leading bits a and b share.
inline int TrieCommon(U128 a, U128 b) {
  const U128 x = a ^ b;
  if (x == 0) return 128;
  const uint64_t hi = uint64_t(x >> 64);
  return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(uint64_t(x));
}
// The prefix of a key of family v6 (else IPv4) and length bits.
Prefix TriePrefix(U128 key, int bits, bool v6);

// A static search tree over sorted keys: level 0 is the keys, each level above holds every B-th
// key of the one below, up to a level of at most B. A search reads one block of B keys per level,
// counting without branches those not above the key, so it costs a cache line or two per level
// and no mispredicted branch. Each level is padded to whole blocks with the largest key.
template <class K, size_t B>
class SearchTree {
 public:
  SearchTree() = default;
  explicit SearchTree(const std::vector<K>& keys);
  // The last i with keys[i] <= k, or -1. The caller's values array, when given, is fetched
  // beside the last block, so its load overlaps the search's.
  ptrdiff_t Find(K k, const uint32_t* vals = nullptr) const {
    if (levels_.empty()) return -1;
    size_t i = 0;
    for (size_t l = levels_.size(); l-- > 0;) {
      const Level& lv = levels_[l];
      if (l == 0 && vals) __builtin_prefetch(vals + i * B);
      const K* blk = data_.data() + lv.off + i * B;
      uint32_t c = 0;  // as wide as a u32 key: the count stays in the compare's vector lanes
      for (size_t j = 0; j < B; j++) c += uint32_t(blk[j] <= k);
      if (c == 0) return -1;  // only at the top: below, the block's first key is the one above
      i = std::min(i * B + c - 1, lv.len - 1);
    }
    return ptrdiff_t(i);
  }

 private:
  struct Level {
    size_t off, len;  // in data_; len without the padding
  };
  std::vector<K> data_;
  std::vector<Level> levels_;  // level 0 first
};

// A read-only lookup index: per family a sorted list of disjoint address intervals, each naming
// the index of the longest prefix covering it.
class PrefixIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  PrefixIndex() = default;
  // Entry i is prefixes[i]; for a prefix given twice the later index wins. Invalid prefixes are
  // skipped; host bits are ignored.
  explicit PrefixIndex(std::span<const Prefix> prefixes);
  // kNone when no prefix covers ip (always for the zero Addr and an address with a zone).
  uint32_t Lookup(Addr ip) const;

 private:
  SearchTree<uint32_t, 16> starts4_;  // a block per 64-byte line
  std::vector<uint32_t> vals4_;
  SearchTree<U128, 8> starts6_;
  std::vector<uint32_t> vals6_;
};

}  // namespace detail

template <class V>
class PrefixTable {
  struct Node;
  using NodeP = std::shared_ptr<Node>;

 public:
  PrefixTable() = default;
  // For a prefix given twice the later value wins; host bits are ignored, invalid prefixes
  // skipped.
  // The table has its flat index.
  explicit PrefixTable(std::vector<std::pair<Prefix, V>> entries) {
    for (auto& [p, v] : entries) InsertInPlace(p, std::move(v));
    BuildIndex();
  }

  // Adds the flat index to this version (before it is shared: not safe against readers).
  void BuildIndex() {
    auto f = std::make_shared<Flat>();
    std::vector<Prefix> ps;
    ps.reserve(size_);
    f->vals.reserve(size_);
    auto add = [&](Prefix p, const V& v) {
      ps.push_back(p);
      f->vals.push_back(v);
      return true;
    };
    Walk(root4_.get(), false, add);
    Walk(root6_.get(), true, add);
    f->idx = detail::PrefixIndex(ps);
    flat_ = std::move(f);
  }
  bool HasIndex() const { return flat_ != nullptr; }

  // The value of the longest prefix containing ip, or null; always null for an address with a
  // zone.
  const V* Lookup(Addr ip) const {
    if (flat_) {
      const uint32_t i = flat_->idx.Lookup(ip);
      return i == detail::PrefixIndex::kNone ? nullptr : &flat_->vals[i];
    }
    const Node* n = Find(ip);
    return n ? &n->val : nullptr;
  }
  bool Contains(Addr ip) const { return Lookup(ip) != nullptr; }
  // The longest prefix of the table containing p (as long as p or shorter) and its value.
  std::pair<Prefix, const V*> LookupPrefix(Prefix p) const {
    if (!p.IsValid()) return {Prefix(), nullptr};
    const bool v6 = p.Addr().Is6();
    const detail::U128 k = detail::TrieKey(p.Addr());
    const Node* best = nullptr;
    for (const Node* n = Root(v6).get(); n && n->bits <= p.Bits();) {
      if (detail::TrieCommon(n->key, k) < n->bits) break;
      if (n->has) best = n;
      if (n->bits == p.Bits()) break;
      n = n->child[detail::TrieBit(k, n->bits)].get();
    }
    if (!best) return {Prefix(), nullptr};
    return {detail::TriePrefix(best->key, best->bits, v6), &best->val};
  }
  // The value stored for exactly p (host bits ignored), or null.
  const V* Get(Prefix p) const {
    if (!p.IsValid()) return nullptr;
    const detail::U128 k = detail::TrieKey(p.Addr()) & detail::TrieMask(p.Bits());
    for (const Node* n = Root(p.Addr().Is6()).get(); n && n->bits <= p.Bits();) {
      if (detail::TrieCommon(n->key, k) < n->bits) return nullptr;
      if (n->bits == p.Bits()) return n->has ? &n->val : nullptr;
      n = n->child[detail::TrieBit(k, n->bits)].get();
    }
    return nullptr;
  }

  // A new version with p mapped to v; this one is unchanged.
  PrefixTable Insert(Prefix p, V v) const {
    PrefixTable t = *this;
    if (!p.IsValid()) return t;
    const bool v6 = p.Addr().Is6();
    bool added = false;
    t.Root(v6) = Put(Root(v6), Key(p), p.Bits(), std::move(v), false, added);
    t.size_ += added;
    t.flat_.reset();
    return t;
  }
  // A new version without p; this one is unchanged.
  PrefixTable Delete(Prefix p) const {
    PrefixTable t = *this;
    if (!p.IsValid()) return t;
    const bool v6 = p.Addr().Is6();
    bool removed = false;
    t.Root(v6) = Remove(Root(v6), Key(p), p.Bits(), removed);
    t.size_ -= removed;
    t.flat_.reset();
    return t;
  }

  size_t Len() const { return size_; }
  bool Empty() const { return size_ == 0; }

  // Calls fn(prefix, value) for every entry, IPv4 first, then by address, then by length; stops
  // when fn returns false. Returns false when stopped.
  template <class F>
  bool ForEach(F&& fn) const {
    return Walk(root4_.get(), false, fn) && Walk(root6_.get(), true, fn);
  }
  std::vector<Prefix> Prefixes() const {
    std::vector<Prefix> out;
    out.reserve(size_);
    ForEach([&](Prefix p, const V&) {
      out.push_back(p);
      return true;
    });
    return out;
  }

  // Same prefixes with equal values (for pointers: the same objects).
  friend bool operator==(const PrefixTable& a, const PrefixTable& b) {
    return a.size_ == b.size_ && Same(a.root4_.get(), b.root4_.get()) &&
           Same(a.root6_.get(), b.root6_.get());
  }

 private:
  struct Node {
    detail::U128 key;  // bits past the length are zero
    int bits;
    bool has;
    V val;
    NodeP child[2];
  };

  static detail::U128 Key(Prefix p) {
    return detail::TrieKey(p.Addr()) & detail::TrieMask(p.Bits());
  }
  const NodeP& Root(bool v6) const { return v6 ? root6_ : root4_; }
  NodeP& Root(bool v6) { return v6 ? root6_ : root4_; }

  const Node* Find(const Addr& ip) const {
    const Node* n;
    int max;
    if (ip.Is4()) {
      n = root4_.get();
      max = 32;
    } else {
      if (!ip.Is6() || detail::AddrAccess::Z(ip) != detail::AddrAccess::kZ6) return nullptr;
      n = root6_.get();
      max = 128;
    }
    const detail::U128 k = detail::TrieKey(ip);
    const Node* best = nullptr;
    while (n) {
      if (n->bits && ((n->key ^ k) >> (128 - n->bits)) != 0) break;
      if (n->has) best = n;
      if (n->bits == max) break;
      n = n->child[detail::TrieBit(k, n->bits)].get();
    }
    return best;
  }

  static NodeP Leaf(detail::U128 k, int bits, V v) {
    return std::make_shared<Node>(Node{k, bits, true, std::move(v), {nullptr, nullptr}});
  }
  // The node n itself when it may be changed in place, else a copy.
  static NodeP Own(const NodeP& n, bool inPlace) {
    if (inPlace && n.use_count() == 1) return n;
    return std::make_shared<Node>(*n);
  }

  // With inPlace, nodes that nobody else holds are changed instead of copied; only for tables
  // that are not shared yet.
  static NodeP Put(const NodeP& n, detail::U128 k, int bits, V v, bool inPlace, bool& added) {
    if (!n) {
      added = true;
      return Leaf(k, bits, std::move(v));
    }
    int common = detail::TrieCommon(n->key, k);
    if (common > n->bits) common = n->bits;
    if (common > bits) common = bits;
    if (common == n->bits && common == bits) {
      NodeP c = Own(n, inPlace);
      added = !c->has;
      c->has = true;
      c->val = std::move(v);
      return c;
    }
    if (common == n->bits) {
      NodeP c = Own(n, inPlace);
      const int b = detail::TrieBit(k, n->bits);
      c->child[b] = Put(c->child[b], k, bits, std::move(v), inPlace, added);
      return c;
    }
    if (common == bits) {
      NodeP c = Leaf(k, bits, std::move(v));
      c->child[detail::TrieBit(n->key, bits)] = n;
      added = true;
      return c;
    }
    NodeP glue =
        std::make_shared<Node>(Node{k & detail::TrieMask(common), common, false, V(), {}});
    glue->child[detail::TrieBit(n->key, common)] = n;
    glue->child[detail::TrieBit(k, common)] = Leaf(k, bits, std::move(v));
    added = true;
    return glue;
  }

  // A node without a value and fewer than two children is dropped.
  static NodeP Collapse(NodeP n) {
    if (n->has || (n->child[0] && n->child[1])) return n;
    return n->child[0] ? n->child[0] : n->child[1];
  }

  static NodeP Remove(const NodeP& n, detail::U128 k, int bits, bool& removed) {
    if (!n || n->bits > bits || detail::TrieCommon(n->key, k) < n->bits) return n;
    if (n->bits == bits) {
      if (!n->has) return n;
      removed = true;
      NodeP c = std::make_shared<Node>(*n);
      c->has = false;
      c->val = V();
      return Collapse(std::move(c));
    }
    const int b = detail::TrieBit(k, n->bits);
    NodeP sub = Remove(n->child[b], k, bits, removed);
    if (!removed) return n;
    NodeP c = std::make_shared<Node>(*n);
    c->child[b] = std::move(sub);
    return Collapse(std::move(c));
  }

  void InsertInPlace(Prefix p, V v) {
    if (!p.IsValid()) return;
    const bool v6 = p.Addr().Is6();
    bool added = false;
    Root(v6) = Put(Root(v6), Key(p), p.Bits(), std::move(v), true, added);
    size_ += added;
  }

  template <class F>
  static bool Walk(const Node* n, bool v6, F& fn) {
    if (!n) return true;
    if (n->has && !fn(detail::TriePrefix(n->key, n->bits, v6), n->val)) return false;
    return Walk(n->child[0].get(), v6, fn) && Walk(n->child[1].get(), v6, fn);
  }

  static bool Same(const Node* a, const Node* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    if (a->key != b->key || a->bits != b->bits || a->has != b->has) return false;
    if (a->has && !(a->val == b->val)) return false;
    return Same(a->child[0].get(), b->child[0].get()) &&
           Same(a->child[1].get(), b->child[1].get());
  }

  // Copies of the values beside the intervals, so a lookup reads no trie node.
  struct Flat {
    detail::PrefixIndex idx;
    std::vector<V> vals;
  };

  NodeP root4_, root6_;
  size_t size_ = 0;
  std::shared_ptr<const Flat> flat_;
};

class PrefixSet {
 public:
  PrefixSet() = default;
  // Host bits are ignored, invalid prefixes skipped.
  explicit PrefixSet(std::span<const Prefix> prefixes) {
    std::vector<std::pair<Prefix, std::monostate>> es;
    es.reserve(prefixes.size());
    for (const auto& p : prefixes) es.push_back({p, {}});
    t_ = Table(std::move(es));
  }

  // Whether some prefix of the set contains ip.
  bool Contains(Addr ip) const { return t_.Contains(ip); }
  // Whether exactly p is in the set.
  bool Has(Prefix p) const { return t_.Get(p) != nullptr; }
  void BuildIndex() { t_.BuildIndex(); }
  PrefixSet Insert(Prefix p) const { return PrefixSet(t_.Insert(p, {})); }
  PrefixSet Delete(Prefix p) const { return PrefixSet(t_.Delete(p)); }
  size_t Len() const { return t_.Len(); }
  bool Empty() const { return t_.Empty(); }
  // In the table's order: IPv4 first, then by address, then by length.
  template <class F>
  bool ForEach(F&& fn) const {
    return t_.ForEach([&](Prefix p, std::monostate) { return fn(p); });
  }
  std::vector<Prefix> Prefixes() const { return t_.Prefixes(); }

  friend bool operator==(const PrefixSet& a, const PrefixSet& b) { return a.t_ == b.t_; }

 private:
  using Table = PrefixTable<std::monostate>;
  explicit PrefixSet(Table t) : t_(std::move(t)) {}
  Table t_;
};

}  // namespace hollin::netip
