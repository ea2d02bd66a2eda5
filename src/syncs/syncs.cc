/*
 * Computes two process-wide values once each, on first use.
 */
#include "syncs/syncs.h"

#include "base/task.h"

namespace hollin::syncs {

const Signal& ClosedChan() {
  static const Signal* closed = [] {
    auto* s = new Signal();
    s->Close();
    return s;
  }();
  return *closed;
}

namespace detail {

size_t ShardCount() {
  static const size_t n = [] {
    size_t cpus = size_t(NumCPU());
    if (cpus > 1024) cpus = 1024;
    // 6 processors give 8; ShardValue::One masks with size - 1, which needs a power of two.
    size_t p = 1;
    while (p < cpus) p <<= 1;
    return p;
  }();
  return n;
}

}  // namespace detail

}  // namespace hollin::syncs
