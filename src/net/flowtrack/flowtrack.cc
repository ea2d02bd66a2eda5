/*
 * Turns flows into fixed-size keys with text, JSON and hash forms, and keeps a recency-ordered set
 * of them. Building a key widens both addresses to 16 bytes, and reading one back unmaps them, so
 * IPv4 prints in dotted form. In the cache, order_ holds the sequence and map_ points into it, so
 * adding or evicting a flow must update both.
 */
#include "net/flowtrack/flowtrack.h"

#include <cstring>

#include "base/json/json.h"
#include "base/record.h"

namespace hollin::flowtrack {

namespace {

struct TupleWire {
  ipproto::Proto proto;
  netip::AddrPort src;
  netip::AddrPort dst;
  HOLLIN_RECORD(TupleWire, "flowtrack.Tuple",
                HOLLIN_FIELD(proto, json::Key("proto")),
                HOLLIN_FIELD(src, json::Key("src")),
                HOLLIN_FIELD(dst, json::Key("dst")))
};

}  // namespace

Tuple MakeTuple(ipproto::Proto proto, netip::AddrPort src, netip::AddrPort dst) {
  Tuple t;
  t.src_ = src.Addr().As16();
  t.dst_ = dst.Addr().As16();
  t.srcPort_ = src.Port();
  t.dstPort_ = dst.Port();
  t.proto_ = proto;
  return t;
}

std::string Tuple::String() const {
  std::string s = "(";
  s += proto_.String();
  s += ' ';
  Src().AppendTo(s);
  s += " => ";
  Dst().AppendTo(s);
  s += ')';
  return s;
}

void Tuple::MarshalJSON(std::string& out) const {
  (void)json::AppendMarshal(out, TupleWire{proto_, Src(), Dst()});
}

Error Tuple::UnmarshalJSON(std::string_view raw) {
  // A JSON null leaves the tuple as it was, and so does a failed decode, because the fields land
  // in a local first.
  if (raw == "null") return {};
  TupleWire w;
  if (Error e = json::Unmarshal(raw, w)) return e;
  *this = MakeTuple(w.proto, w.src, w.dst);
  return {};
}

size_t Tuple::Hash() const noexcept {
  // FNV-1a over the packed fields; cheap and good enough for a 512-entry table.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  // The words are read in host byte order, so a hash can differ between machines and suits
  // in-memory use only.
  uint64_t w[4];
  std::memcpy(w, src_.data(), 16);
  std::memcpy(w + 2, dst_.data(), 16);
  // Word-wise mixing of the addresses, byte-wise of the rest.
  for (uint64_t x : w) {
    h ^= x;
    h *= 0x9E3779B97F4A7C15ull;
    // Multiplication carries only upwards; this folds the high bits back into the low ones.
    h ^= h >> 29;
  }
  // Ports go in low byte first: 443 (0x01BB) gives 0xBB, then 0x01.
  const uint8_t tail[5] = {uint8_t(srcPort_), uint8_t(srcPort_ >> 8), uint8_t(dstPort_),
                           uint8_t(dstPort_ >> 8), uint8_t(proto_)};
  mix(tail, 5);
  return size_t(h);
}

bool Cache::Get(const Tuple& t) {
  auto it = map_.find(t);
  if (it == map_.end()) return false;
  // Splicing relinks the element without copying it, so the iterator held in map_ stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void Cache::Add(const Tuple& t) {
  auto it = map_.find(t);
  if (it != map_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (MaxEntries != 0 && map_.size() >= MaxEntries && !order_.empty()) {
    // Recycle the oldest entry's list element and map node in place.
    auto oldest = std::prev(order_.end());
    // Must come before the overwrite: the node is found by the old tuple, and afterwards the
    // lookup would search for t, which is not in the map.
    auto node = map_.extract(*oldest);
    *oldest = t;
    order_.splice(order_.begin(), order_, oldest);
    node.key() = t;
    node.mapped() = order_.begin();
    map_.insert(std::move(node));
    return;
  }
  order_.push_front(t);
  map_.emplace(t, order_.begin());
  while (MaxEntries != 0 && map_.size() > MaxEntries) RemoveOldest();
}

void Cache::RemoveOldest() {
  if (order_.empty()) return;
  // back() supplies the lookup key, so the map entry goes before the list element.
  map_.erase(order_.back());
  order_.pop_back();
}

}  // namespace hollin::flowtrack
