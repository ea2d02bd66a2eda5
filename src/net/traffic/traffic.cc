/*
 * Ranks peers by a cached priority and breaks ties with a hash of the local node's ID and the
 * peer's. ScoresFor fills the cache for a list of peers, and SortNodes scores those it has not met
 * before sorting.
 */
#include "net/traffic/traffic.h"

#include <algorithm>
#include <array>

namespace hollin::traffic {

uint64_t FNV1a64(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t c : b) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t SplitMix64Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t NodeHasher::operator()(vellcfg::NodeID n) const {
  // Both IDs go in big-endian, self first, so the hash does not depend on the machine's byte
  // order; ID 1 becomes seven zero bytes and 0x01.
  std::array<uint8_t, 16> b{};
  auto put = [&b](int off, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (56 - 8 * i));
  };
  put(0, uint64_t(int64_t(self_)));
  put(8, uint64_t(int64_t(n)));
  return SplitMix64Mix(FNV1a64(b));
}

int NodeHasher::Compare(vellcfg::NodeID a, vellcfg::NodeID b) const {
  uint64_t ha = (*this)(a), hb = (*this)(b);
  if (ha != hb) return ha < hb ? -1 : 1;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

int64_t Scores::Score(const vellcfg::NodeView& peer) {
  // The first result for an ID is kept, so a later priority change in that peer is not picked up
  // by this object.
  auto [it, fresh] = scores_.try_emplace(peer.ID(), 0);
  if (fresh) {
    const auto& hi = peer.Hostinfo();
    if (hi.Valid() && hi.Deref().Location) it->second = hi.Deref().Location->Priority;
  }
  return it->second;
}

void Scores::ScorePeers(std::span<const vellcfg::NodeView> peers) {
  for (const auto& p : peers) (void)Score(p);
}

void Scores::SortNodes(std::vector<vellcfg::NodeView>& peers) {
  // Keys first: the comparator must not grow the cache while the sort runs.
  struct keyed {
    int64_t score;
    uint64_t hash;
    vellcfg::NodeView v;
  };
  std::vector<keyed> ks;
  ks.reserve(peers.size());
  // Braced initializers run left to right, so p is read for its score and hash before it is moved
  // from.
  for (auto& p : peers) ks.push_back({Score(p), hash_(p.ID()), std::move(p)});
  std::sort(ks.begin(), ks.end(), [](const keyed& a, const keyed& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.hash != b.hash) return a.hash > b.hash;
    return a.v.ID() > b.v.ID();
  });
  for (size_t i = 0; i < ks.size(); ++i) peers[i] = std::move(ks[i].v);
}

Scores ScoresFor(vellcfg::NodeID self, std::span<const vellcfg::NodeView> peers) {
  Scores s(self);
  s.ScorePeers(peers);
  return s;
}

}  // namespace hollin::traffic
