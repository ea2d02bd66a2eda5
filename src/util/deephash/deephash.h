// Deep hashing: a SHA-256 digest of a whole value graph, walked by type, so that two values can be
// compared for deep equality by their 32-byte sums.
//
//   deephash::Sum sig = deephash::Hash(&items);
//
// A sum means something only inside one process: it mixes in a per-process seed and per-process
// type identifiers. Never store or send one.
//
// How a value is written, the first rule that applies deciding:
//   Time            Unix seconds (8 bytes), nanoseconds (4), zone offset east of UTC (4); the
//                   zone's name and the monotonic reading are left out
//   netip::Addr     0 (8 bytes) for the zero value; 4 and the 4 bytes; 16 plus the zone's length
//                   (8 bytes), the 16 bytes and the zone. Prefix adds its bits+1 (1 byte, 0 when
//                   invalid); AddrPort adds its port (2 bytes)
//   self-hashing    a type with `void Hash(deephash::Hasher&) const` writes itself
//   fixed layout    bool, integers, enums, floats (raw IEEE bits), durations, complex numbers,
//                   arrays of these and records whose declared fields are all fixed-layout, in
//                   memory order, with no gaps: their bytes as they are in memory
//   std::string     length (8 bytes), then the bytes
//   arrays          each element, no length
//   records         each declared field (HOLLIN_RECORD, the declaration JSON reads) in order;
//                   pairs and tuples likewise
//   lists           std::vector<T>: empty (what JSON writes as null) writes 0; else 1, the count
//                   (8 bytes) and the elements. std::optional<std::vector<T>> is the list that
//                   tells null (0) from empty (1, count 0)
//   references      shared_ptr, unique_ptr, T*, std::optional<T>, Box<T>: 0 when absent, else 1
//                   and the target
//   maps            std::map, std::unordered_map and sets (as maps with empty values): empty
//                   (null) writes 0; else 1, the count and the XOR of one SHA-256 per entry over
//                   the key and the value, so iteration order never matters.
//                   std::optional<Map> tells null from empty
//   std::variant    the dynamically typed value: 0 when it holds std::monostate; else 1, the type
//                   identifier of the alternative (8 bytes) and its encoding
//   nothing         functions, channels, signals and void pointers
// References, lists and maps whose type may be recursive (its structure reaches itself, or any
// variant) follow the cycle rule: a value already being walked is written as 2 and its depth on
// the walk's stack (8 bytes) instead of being walked again.
//
// Each type's procedure is a template instantiation; the parts that need the type graph (a
// record's field plan, the recursion flag) are built on a type's first use and kept in
// function-local statics, which C++ initialises once even when tasks race to use a type first.
// Hash may be called from any task at once; the value must not change during the call.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/netip/netip.h"
#include "base/record.h"
#include "base/signal.h"
#include "base/time.h"
#include "base/traits.h"
#include "util/hashx/block512.h"

namespace hollin::deephash {

// A SHA-256 digest of a value graph.
struct Sum {
  std::array<uint8_t, 32> sum{};

  // 64 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const Sum&, const Sum&) = default;
};

class Hasher;

namespace detail {
class hasher;
template <class T>
void Encode(hasher& h, const T& v);
}  // namespace detail

// A type that writes its own encoding: `void Hash(deephash::Hasher& h) const`.
template <class T>
concept SelfHasher = requires(const T& v, Hasher& h) { v.Hash(h); };

// The stream of the running walk, handed to a SelfHasher.
class Hasher {
 public:
  void HashUint8(uint8_t n);
  void HashUint32(uint32_t n);
  void HashUint64(uint64_t n);
  void HashBytes(std::span<const uint8_t> b);
  void HashString(std::string_view s);
  // Writes v by the rules above, as part of the same walk.
  template <class T>
  void HashValue(const T& v) {
    detail::Encode(*h_, v);
  }

 private:
  friend class detail::hasher;
  template <class T>
  friend void detail::Encode(detail::hasher& h, const T& v);
  explicit Hasher(detail::hasher* h) : h_(h) {}
  detail::hasher* h_;
};

// The digest of *v (of a null reference when v is null), seeded per process.
template <class T>
Sum Hash(const T* v);

// ---- implementation ----

namespace detail {

// A 64-bit identifier unique to each exact type within the process: the address of a per-type
// object.
template <class T>
struct TypeTag {
  static inline char tag = 0;  // writable, so that no linker folds two of them into one
};
template <class T>
uint64_t TypeID() {
  return uint64_t(reinterpret_cast<uintptr_t>(&TypeTag<std::remove_cv_t<T>>::tag));
}

// ---- type classification ----

// The element of an optional; void for other types, so that a test on it needs no guard.
template <class T>
struct OptionalElem {
  using type = void;
};
template <class T>
struct OptionalElem<std::optional<T>> {
  using type = T;
};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <class K, class H, class E, class A>
struct IsSet<std::unordered_set<K, H, E, A>> : std::true_type {};

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
struct IsChan : std::false_type {};
template <class T>
struct IsChan<Chan<T>> : std::true_type {
  using elem = T;
};

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;

template <class T>
inline constexpr bool kIsNothing = IsFunction<T>::value || IsChan<T>::value ||
                                   std::is_same_v<T, Signal> || std::is_function_v<T> ||
                                   (std::is_pointer_v<T> && (std::is_void_v<std::remove_pointer_t<T>> ||
                                                             std::is_function_v<std::remove_pointer_t<T>>));

template <class T>
inline constexpr bool kIsRef = IsSmartPtr<T>::value ||
                               (std::is_pointer_v<T> && !kIsNothing<T>);

template <class T>
inline constexpr bool kIsSpecial = std::is_same_v<T, Time> || std::is_same_v<T, netip::Addr> ||
                                   std::is_same_v<T, netip::Prefix> ||
                                   std::is_same_v<T, netip::AddrPort>;

// Fixed-layout by type alone. Records, pairs and tuples are candidates when every field is and the
// field sizes add up to the type's size; FixedLayout(v) also checks that the fields lie in memory
// in declaration order.
template <class T>
constexpr bool FixedCandidate();

template <class T>
constexpr bool FieldsFixed() {
  if constexpr (Record<T>) {
    bool ok = true;
    size_t total = 0;
    ForEachField<T>([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      ok = ok && FixedCandidate<M>();
      total += sizeof(M);
    });
    return ok && total == sizeof(T);
  } else {
    return []<size_t... I>(std::index_sequence<I...>) {
      return (FixedCandidate<std::tuple_element_t<I, T>>() && ...) &&
             (sizeof(std::tuple_element_t<I, T>) + ... + 0) == sizeof(T);
    }(std::make_index_sequence<std::tuple_size_v<T>>());
  }
}

template <class T>
constexpr bool FixedCandidate() {
  if constexpr (kIsSpecial<T> || SelfHasher<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, long double>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return true;
  } else if constexpr (IsDuration<T>::value) {
    return std::is_arithmetic_v<typename T::rep> && sizeof(T) == sizeof(typename T::rep);
  } else if constexpr (IsComplex<T>::value) {
    return FixedCandidate<typename T::value_type>() && sizeof(T) == 2 * sizeof(typename T::value_type);
  } else if constexpr (std::is_array_v<T>) {
    return FixedCandidate<std::remove_cv_t<std::remove_extent_t<T>>>();
  } else if constexpr (IsStdArray<T>::value) {
    return FixedCandidate<typename T::value_type>() &&
           sizeof(T) == std::tuple_size_v<T> * sizeof(typename T::value_type);
  } else if constexpr (Record<T> || IsTuple<T>::value) {
    return FieldsFixed<T>();
  } else {
    return false;
  }
}

// One entry of a record's hashing plan: a field walked by its type's procedure, or (idx -1) a run
// of adjacent fixed-layout fields written as raw bytes.
struct fieldHasher {
  int idx;
  bool keep;
  void (*hash)(hasher& h, const void* field);
  size_t offset;
  size_t size;
};

template <class T>
void EncodeThunk(hasher& h, const void* p) {
  Encode(h, *static_cast<const T*>(p));
}

// Calls fn(member) for each declared field (or tuple element) of v, in order.
template <class T, class Fn>
void ForEachMember(const T& v, Fn&& fn) {
  if constexpr (Record<T>) {
    ForEachField(v, [&](const auto&, const auto& m) { fn(m); });
  } else {
    std::apply([&](const auto&... m) { (fn(m), ...); }, v);
  }
}

template <class T>
bool FixedLayout(const T& v);

// The plan of T, built from the addresses of the first value's fields (offsets are the same in
// every value of the type).
template <class T>
std::vector<fieldHasher> BuildPlan(const T& v) {
  std::vector<fieldHasher> plan;
  const char* base = reinterpret_cast<const char*>(&v);
  int idx = 0;
  ForEachMember(v, [&](const auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    const size_t off = size_t(reinterpret_cast<const char*>(&m) - base);
    if (FixedLayout(m)) {
      if (!plan.empty() && plan.back().idx < 0 && plan.back().offset + plan.back().size == off) {
        plan.back().size += sizeof(M);
      } else {
        plan.push_back(fieldHasher{-1, true, nullptr, off, sizeof(M)});
      }
    } else {
      plan.push_back(fieldHasher{idx, true, &EncodeThunk<M>, off, sizeof(M)});
    }
    idx++;
  });
  return plan;
}

template <class T>
const std::vector<fieldHasher>& PlanOf(const T& v) {
  static const std::vector<fieldHasher> plan = BuildPlan(v);
  return plan;
}

// Whether the declared fields of v tile it exactly, in declaration order.
template <class T>
bool FieldsInMemoryOrder(const T& v) {
  const char* base = reinterpret_cast<const char*>(&v);
  size_t next = 0;
  bool ok = true;
  ForEachMember(v, [&](const auto& m) {
    ok = ok && size_t(reinterpret_cast<const char*>(&m) - base) == next && FixedLayout(m);
    next += sizeof(m);
  });
  return ok && next == sizeof(T);
}

template <class T>
bool FixedLayout(const T& v) {
  if constexpr (!FixedCandidate<T>()) {
    return false;
  } else if constexpr (Record<T> || IsTuple<T>::value) {
    static const bool fixed = FieldsInMemoryOrder(v);
    return fixed;
  } else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) {
    return FixedLayout(v[0]);
  } else {
    return true;
  }
}

// ---- the type graph, for the recursion flag ----

struct TypeNode {
  enum Kind : uint8_t { kTerminal, kInterface, kComposite };
  Kind kind;
  void (*children)(std::vector<const TypeNode*>& out);
};

template <class T>
const TypeNode* NodeOf();

template <class T>
void ChildrenOf(std::vector<const TypeNode*>& out) {
  if constexpr (Record<T>) {
    ForEachField<T>([&](const auto& f) {
      out.push_back(NodeOf<std::remove_cv_t<typename std::remove_cvref_t<decltype(f)>::Member>>());
    });
  } else if constexpr (IsTuple<T>::value) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (out.push_back(NodeOf<std::remove_cv_t<std::tuple_element_t<I, T>>>()), ...);
    }(std::make_index_sequence<std::tuple_size_v<T>>());
  } else if constexpr (std::is_array_v<T>) {
    out.push_back(NodeOf<std::remove_cv_t<std::remove_extent_t<T>>>());
  } else if constexpr (std::is_pointer_v<T>) {
    out.push_back(NodeOf<std::remove_cv_t<std::remove_pointer_t<T>>>());
  } else if constexpr (IsSmartPtr<T>::value) {
    out.push_back(NodeOf<std::remove_cv_t<typename T::element_type>>());
  } else if constexpr (IsMap<T>::value) {
    out.push_back(NodeOf<std::remove_cv_t<typename T::key_type>>());
    out.push_back(NodeOf<std::remove_cv_t<typename T::mapped_type>>());
  } else if constexpr (IsStdArray<T>::value || IsVector<T>::value || IsOptional<T>::value ||
                       IsSet<T>::value) {
    out.push_back(NodeOf<std::remove_cv_t<typename T::value_type>>());
  } else if constexpr (IsChan<T>::value) {
    out.push_back(NodeOf<typename IsChan<T>::elem>());
  }
}

template <class T>
const TypeNode* NodeOf() {
  static constexpr TypeNode node = [] {
    if constexpr (IsVariant<T>::value) {
      return TypeNode{TypeNode::kInterface, nullptr};
    } else if constexpr (kIsSpecial<T> || SelfHasher<T> || FixedCandidate<T>() || kIsText<T> ||
                         IsFunction<T>::value || std::is_same_v<T, Signal> ||
                         (std::is_pointer_v<T> && kIsNothing<T>)) {
      return TypeNode{TypeNode::kTerminal, nullptr};
    } else {
      return TypeNode{TypeNode::kComposite, &ChildrenOf<T>};
    }
  }();
  return &node;
}

bool ReachesItselfOrInterface(const TypeNode* root);

template <class T>
bool MayBeRecursive() {
  static const bool recursive = ReachesItselfOrInterface(NodeOf<T>());
  return recursive;
}

// ---- the walk ----

class hasher {
 public:
  hasher();
  ~hasher();

  // Starts a new digest: an empty stream and an empty visit stack.
  void Reset();
  void Finish(Sum& out) { main_.Finish(out.sum); }

  hashx::Block512& out() { return *out_; }
  void HashUint8(uint8_t n) { out_->HashUint8(n); }
  void HashUint32(uint32_t n) { out_->HashUint32(n); }
  void HashUint64(uint64_t n) { out_->HashUint64(n); }
  void HashBytes(const void* p, size_t n) {
    out_->HashBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
  }
  void HashString(std::string_view s) { out_->HashString(s); }

  // The cycle rule: when (addr, type) is being walked already, writes 2 and its depth and returns
  // false; otherwise pushes it (popped by the Visit's destructor) and returns true.
  class Visit {
   public:
    Visit(hasher& h, const void* addr, uint64_t type);
    ~Visit() {
      if (pushed_) h_.visitStack_.pop_back();
    }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    explicit operator bool() const { return pushed_; }

   private:
    hasher& h_;
    bool pushed_ = false;
  };

  // Runs fn(entryHasher) for one map entry with the output redirected to a fresh entry stream, and
  // XORs the entry's digest into sum.
  template <class Fn>
  void HashEntry(std::array<uint8_t, 32>& sum, Fn&& fn);

  bool VisitStackEmpty() const { return visitStack_.empty(); }

 private:
  struct VisitKey {
    const void* addr;
    uint64_t type;
  };

  hashx::Block512 main_;
  hashx::Block512* out_ = &main_;
  std::vector<VisitKey> visitStack_;  // depth = index
  // mapHasher streams, one per level of map nesting, kept between uses.
  std::vector<std::unique_ptr<hashx::Block512>> entries_;
  size_t mapLevel_ = 0;
};

template <class Fn>
void hasher::HashEntry(std::array<uint8_t, 32>& sum, Fn&& fn) {
  if (mapLevel_ == entries_.size()) entries_.push_back(std::make_unique<hashx::Block512>());
  hashx::Block512& e = *entries_[mapLevel_];
  e.Reset();
  hashx::Block512* saved = out_;
  out_ = &e;
  mapLevel_++;
  fn();
  mapLevel_--;
  out_ = saved;
  std::array<uint8_t, 32> d;
  e.Finish(d);
  for (size_t i = 0; i < d.size(); i++) sum[i] ^= d[i];
}

void EncodeAddr(hasher& h, const netip::Addr& a);

template <class E>
void EncodeList(hasher& h, const E* data, size_t n, bool null, bool recursive) {
  if (null) {
    h.HashUint8(0);
    return;
  }
  h.HashUint8(1);
  h.HashUint64(n);
  if (n == 0) return;
  if (FixedLayout(data[0])) {
    h.HashBytes(data, n * sizeof(E));
    return;
  }
  for (size_t i = 0; i < n; i++) {
    if (recursive) {
      hasher::Visit visit(h, &data[i], TypeID<E>());
      if (!visit) continue;
      h.HashUint8(1);
      Encode(h, data[i]);
    } else {
      Encode(h, data[i]);
    }
  }
}

template <class V>
void EncodeVector(hasher& h, const V& v, bool null) {
  using E = typename V::value_type;
  const bool recursive = MayBeRecursive<V>();
  if constexpr (std::is_same_v<E, bool>) {
    if (null) return h.HashUint8(0);
    h.HashUint8(1);
    h.HashUint64(v.size());
    for (bool b : v) h.HashUint8(b ? 1 : 0);
  } else {
    EncodeList(h, v.data(), v.size(), null, recursive);
  }
}

template <class M>
void EncodeMapBody(hasher& h, const M& m) {
  h.HashUint8(1);
  h.HashUint64(m.size());
  std::array<uint8_t, 32> sum{};
  for (const auto& entry : m) {
    h.HashEntry(sum, [&] {
      if constexpr (IsMap<M>::value) {
        Encode(h, entry.first);
        Encode(h, entry.second);
      } else {
        Encode(h, entry);
      }
    });
  }
  h.HashBytes(sum.data(), sum.size());
}

template <class M>
void EncodeMap(hasher& h, const M& m, bool null) {
  if (null) return h.HashUint8(0);
  if (MayBeRecursive<M>()) {
    hasher::Visit visit(h, &m, TypeID<M>());
    if (visit) EncodeMapBody(h, m);
  } else {
    EncodeMapBody(h, m);
  }
}

template <class R, class E>
void EncodeRef(hasher& h, const E* p) {
  if (p == nullptr) return h.HashUint8(0);
  if (MayBeRecursive<R>()) {
    hasher::Visit visit(h, p, TypeID<E>());
    if (!visit) return;
    h.HashUint8(1);
    Encode(h, *p);
  } else {
    h.HashUint8(1);
    Encode(h, *p);
  }
}

template <class T>
void Encode(hasher& h, const T& v) {
  if constexpr (std::is_same_v<T, Time>) {
    h.HashUint64(uint64_t(v.Unix()));
    h.HashUint32(uint32_t(v.Nanosecond()));
    h.HashUint32(uint32_t(v.Offset()));
  } else if constexpr (std::is_same_v<T, netip::Addr>) {
    EncodeAddr(h, v);
  } else if constexpr (std::is_same_v<T, netip::Prefix>) {
    EncodeAddr(h, v.Addr());
    h.HashUint8(v.IsValid() ? uint8_t(v.Bits() + 1) : 0);
  } else if constexpr (std::is_same_v<T, netip::AddrPort>) {
    EncodeAddr(h, v.Addr());
    h.HashUint8(uint8_t(v.Port()));
    h.HashUint8(uint8_t(v.Port() >> 8));
  } else if constexpr (SelfHasher<T>) {
    Hasher handle(&h);
    v.Hash(handle);
  } else if constexpr (kIsNothing<T>) {
    // Functions, channels and raw untyped pointers carry no value to compare.
  } else if constexpr (FixedCandidate<T>() && !(Record<T> || IsTuple<T>::value ||
                                                std::is_array_v<T> || IsStdArray<T>::value)) {
    h.HashBytes(&v, sizeof(T));
  } else {
    if constexpr (FixedCandidate<T>()) {
      if (FixedLayout(v)) return h.HashBytes(&v, sizeof(T));
    }
    if constexpr (kIsText<T>) {
      h.HashUint64(v.size());
      h.HashString(v);
    } else if constexpr (std::is_array_v<T> || IsStdArray<T>::value) {
      for (const auto& e : v) Encode(h, e);
    } else if constexpr (Record<T> || IsTuple<T>::value) {
      const char* base = reinterpret_cast<const char*>(&v);
      for (const fieldHasher& f : PlanOf(v)) {
        if (!f.keep) continue;
        if (f.idx < 0) {
          h.HashBytes(base + f.offset, f.size);
        } else {
          f.hash(h, base + f.offset);
        }
      }
    } else if constexpr (IsVector<T>::value) {
      EncodeVector(h, v, v.empty());
    } else if constexpr (IsVector<typename OptionalElem<T>::type>::value) {
      if (!v) return h.HashUint8(0);
      EncodeVector(h, *v, false);
    } else if constexpr (IsMap<T>::value || IsSet<T>::value) {
      EncodeMap(h, v, v.empty());
    } else if constexpr (IsMap<typename OptionalElem<T>::type>::value ||
                         IsSet<typename OptionalElem<T>::type>::value) {
      if (!v) return h.HashUint8(0);
      EncodeMap(h, *v, false);
    } else if constexpr (IsOptional<T>::value) {
      if (!v) return h.HashUint8(0);
      h.HashUint8(1);
      Encode(h, *v);
    } else if constexpr (IsSmartPtr<T>::value) {
      EncodeRef<T>(h, v.get());
    } else if constexpr (std::is_pointer_v<T>) {
      EncodeRef<T>(h, v);
    } else if constexpr (IsVariant<T>::value) {
      if (v.valueless_by_exception()) return h.HashUint8(0);
      std::visit(
          [&](const auto& alt) {
            using A = std::remove_cvref_t<decltype(alt)>;
            if constexpr (std::is_same_v<A, std::monostate>) {
              h.HashUint8(0);
            } else {
              h.HashUint8(1);
              h.HashUint64(TypeID<A>());
              Encode(h, alt);
            }
          },
          v);
    } else {
      static_assert(sizeof(T) == 0,
                    "deephash: type cannot be hashed; declare its fields with HOLLIN_RECORD or "
                    "give it `void Hash(deephash::Hasher&) const`");
    }
  }
}

uint64_t Seed();
hasher* GetHasher();
void PutHasher(hasher* h);

}  // namespace detail

inline void Hasher::HashUint8(uint8_t n) { h_->HashUint8(n); }
inline void Hasher::HashUint32(uint32_t n) { h_->HashUint32(n); }
inline void Hasher::HashUint64(uint64_t n) { h_->HashUint64(n); }
inline void Hasher::HashBytes(std::span<const uint8_t> b) { h_->HashBytes(b.data(), b.size()); }
inline void Hasher::HashString(std::string_view s) { h_->HashString(s); }

template <class T>
Sum Hash(const T* v) {
  using U = std::remove_cv_t<T>;
  detail::hasher* h = detail::GetHasher();
  h->HashUint64(detail::Seed());
  h->HashUint64(detail::TypeID<U>());
  if (v == nullptr) {
    h->HashUint8(0);
  } else {
    h->HashUint8(1);
    detail::Encode(*h, *v);
  }
  Sum s;
  h->Finish(s);
  detail::PutHasher(h);
  return s;
}

}  // namespace hollin::deephash
