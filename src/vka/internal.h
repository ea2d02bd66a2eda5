// Chain resolution, compaction passes and sync intersection: package internals that tests
// include directly.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "vka/aum.h"
#include "vka/chonk.h"

namespace hollin::vka {

inline constexpr int scanIterationLimit = 2000;
inline constexpr int syncWalkLimit = 1000;

struct chain {
  vka::AUM Oldest;
  vka::AUM Head;
  vka::State state;
  bool chainsThroughActive = false;
};

// The update reached and the state after it.
struct Position {
  vka::AUM aum;
  vka::State state;
};

// Chooses the next update from children: more weight, then remove-key, then lower hash.
vka::AUM pickNextAUM(const State& state, const std::vector<vka::AUM>& candidates);
size_t pickNextIndex(const State& state, const std::vector<vka::AUM>& candidates);

// Given the children (which it may move from) and the current state: the next update (none ends
// the walk) and its state.
using Advancer = std::function<Error(std::vector<vka::AUM>& children, const State& current,
                                     std::optional<vka::AUM>& next, State& nextState)>;
using StopTest = std::function<bool(const vka::AUM& current, const State& state)>;

Error advanceByPrimary(std::vector<vka::AUM>& children, const State& current,
                       std::optional<vka::AUM>& next, State& nextState);
Result<Position> fastForwardWithAdvancer(Chonk& store, int maxIter, const State& start,
                                         const Advancer& advancer, const StopTest& done);
Result<Position> fastForward(Chonk& store, int maxIter, const State& start, const StopTest& done);
// The first read returns the store's error itself (not-found included).
Result<State> computeStateAt(Chonk& store, int maxIter, const AUMHash& wanted);
Result<std::vector<chain>> computeChainCandidates(Chonk& store,
                                                  const std::optional<AUMHash>& lastKnownOldest,
                                                  int maxIter);
Result<AUMHash> computeActiveAncestor(const std::vector<chain>& chains);
Result<chain> computeActiveChain(Chonk& store, const std::optional<AUMHash>& lastKnownOldest,
                                 int maxIter);
Error aumVerify(const vka::AUM& aum, const State& state, bool isGenesisAUM);
Error checkParent(const vka::AUM& aum, const State& state);

// ---- compaction ----

enum retainState : uint8_t {
  retainStateActive = 1,
  retainStateYoung = 2,
  retainStateDescendant = 4,
  retainStateAncestor = 8,
  retainStateCandidate = 16,
  retainAUMMask = 15,
};
using Verdict = std::unordered_map<AUMHash, uint8_t>;

Error markYoungAUMs(CompactableChonk& store, Verdict& verdict, Duration minAge, Clock& clock);
Result<AUMHash> markActiveChain(Chonk& store, Verdict& verdict, int minChain, const AUMHash& head);
Error markDescendantAUMs(Chonk& store, Verdict& verdict);
Result<AUMHash> markAncestorIntersectionAUMs(Chonk& store, Verdict& verdict,
                                             AUMHash candidateAncestor);

}  // namespace hollin::vka
