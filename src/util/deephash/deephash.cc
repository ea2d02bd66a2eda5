/*
 * Holds the parts of deep hashing that need no template: the type-graph search that decides
 * whether the cycle rule applies, the pool of reusable hashers, the visit stack check and the
 * address encoding. A hash call takes a hasher from GetHasher, writes the seed and the value
 * through it, finishes the digest and gives it back with PutHasher.
 */
#include "util/deephash/deephash.h"

#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "base/strconv.h"
#include "base/sync.h"

namespace hollin::deephash {

std::string Sum::String() const { return HexEncode(sum); }

namespace detail {

namespace {

bool Dfs(const TypeNode* n, std::vector<const TypeNode*>& path,
         std::vector<const TypeNode*>& clean, std::vector<const TypeNode*>& scratch) {
  if (std::find(path.begin(), path.end(), n) != path.end()) return true;
  if (n->kind == TypeNode::kInterface) return true;
  // Terminal and interface nodes have a null children pointer, so both must return before the call
  // below.
  if (n->kind == TypeNode::kTerminal) return false;
  // A subtree found free of cycles and interfaces once cannot reach the current path either (that
  // would be a cycle inside it), so it need not be walked again.
  if (std::find(clean.begin(), clean.end(), n) != clean.end()) return false;
  path.push_back(n);
  size_t mark = scratch.size();
  n->children(scratch);
  std::vector<const TypeNode*> kids(scratch.begin() + ptrdiff_t(mark), scratch.end());
  scratch.resize(mark);
  bool found = false;
  for (const TypeNode* k : kids) {
    if (Dfs(k, path, clean, scratch)) {
      found = true;
      break;
    }
  }
  path.pop_back();
  if (!found) clean.push_back(n);
  return found;
}

class Pool {
 public:
  hasher* Get() {
    {
      MutexLock l(mu_);
      if (!free_.empty()) {
        hasher* h = free_.back().release();
        free_.pop_back();
        return h;
      }
    }
    return new hasher();
  }
  void Put(hasher* h) {
    MutexLock l(mu_);
    // If 100 hashers come back in a row to an empty pool, 64 stay idle and the other 36 are
    // deleted, after the lock is released.
    if (free_.size() < kMaxIdle) {
      free_.emplace_back(h);
      return;
    }
    l.Unlock();
    delete h;
  }

 private:
  static constexpr size_t kMaxIdle = 64;
  Mutex mu_;
  std::vector<std::unique_ptr<hasher>> free_ HOLLIN_GUARDED_BY(mu_);
};

Pool& ThePool() {
  static Pool* const p = new Pool();  // never destroyed: hashing may run during exit
  return *p;
}

}  // namespace

bool ReachesItselfOrInterface(const TypeNode* root) {
  std::vector<const TypeNode*> path, clean, scratch;
  return Dfs(root, path, clean, scratch);
}

hasher::hasher() = default;
hasher::~hasher() = default;

// The map entry streams stay allocated, since HashEntry resets each one before use.
void hasher::Reset() {
  main_.Reset();
  out_ = &main_;
  visitStack_.clear();
  mapLevel_ = 0;
}

hasher::Visit::Visit(hasher& h, const void* addr, uint64_t type) : h_(h) {
  auto& st = h.visitStack_;
  for (size_t i = st.size(); i-- > 0;) {
    // The type counts too, because a record and its first field can share an address. With A -> B
    // -> A the stack is [A, B], and the second A writes 2, then depth 0.
    if (st[i].addr == addr && st[i].type == type) {
      h.HashUint8(2);
      h.HashUint64(uint64_t(i));
      return;
    }
  }
  st.push_back(VisitKey{addr, type});
  pushed_ = true;
}

void EncodeAddr(hasher& h, const netip::Addr& a) {
  if (!a.IsValid()) {
    h.HashUint64(0);
  } else if (a.Is4()) {
    h.HashUint64(4);
    std::array<uint8_t, 4> b = a.As4();
    h.HashBytes(b.data(), b.size());
  } else {
    std::string_view zone = a.Zone();
    // A zone of "eth0" writes 20, so the length never collides with the 4 that marks IPv4.
    h.HashUint64(16 + zone.size());
    std::array<uint8_t, 16> b = a.As16();
    h.HashBytes(b.data(), b.size());
    h.HashString(zone);
  }
}

uint64_t Seed() {
  static const uint64_t seed = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  return seed;
}

hasher* GetHasher() {
  hasher* h = ThePool().Get();
  h->Reset();
  return h;
}

void PutHasher(hasher* h) {
  // Each Visit pops what it pushed, so an entry left here means the nesting was broken.
  if (!h->VisitStackEmpty()) Fatal("deephash: visit stack not empty after a walk");
  ThePool().Put(h);
}

}  // namespace detail

}  // namespace hollin::deephash
