// Traffic-steering scores of exit-node candidates, and the per-node rendezvous order that breaks
// their ties: equal-score peers rank the same way every time on one node and differently on others.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "vellcfg/ids.h"
#include "vellcfg/node.h"

namespace hollin::traffic {

// 64-bit FNV-1a.
uint64_t FNV1a64(std::span<const uint8_t> b);
// SplitMix64's output finalizer.
uint64_t SplitMix64Mix(uint64_t x);

// A peer's rendezvous hash as seen from one node.
class NodeHasher {
 public:
  explicit NodeHasher(vellcfg::NodeID self) : self_(self) {}
  uint64_t operator()(vellcfg::NodeID n) const;
  // -1, 0 or 1: hash, then ID.
  int Compare(vellcfg::NodeID a, vellcfg::NodeID b) const;

 private:
  vellcfg::NodeID self_;
};

inline NodeHasher MakeRendezvousHasher(vellcfg::NodeID self) { return NodeHasher(self); }

class Scores {
 public:
  explicit Scores(vellcfg::NodeID self) : hash_(self) {}
  // The peer's location priority (0 without one), cached by node ID.
  int64_t Score(const vellcfg::NodeView& peer);
  void ScorePeers(std::span<const vellcfg::NodeView> peers);
  // Best first: score, then rendezvous hash, then node ID, each highest first.
  void SortNodes(std::vector<vellcfg::NodeView>& peers);

 private:
  NodeHasher hash_;
  std::unordered_map<vellcfg::NodeID, int64_t> scores_;
};

Scores ScoresFor(vellcfg::NodeID self, std::span<const vellcfg::NodeView> peers);

}  // namespace hollin::traffic
