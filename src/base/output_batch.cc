#include "base/output_batch.h"

#include <utility>
#include <vector>

namespace hollin {

namespace {

struct BatchRelease {
  void (*fn)(void*);
  std::shared_ptr<void> owner;
};

// Kept per thread with its storage, so a steady stream of batches allocates nothing.
thread_local std::vector<BatchRelease> t_batchReleases;

}  // namespace

thread_local int OutputBatch::depth_ = 0;

OutputBatch::~OutputBatch() {
  if (--depth_ > 0) return;
  // A release may open a batch of its own and queue more: those run in this loop too.
  ++depth_;
  for (size_t i = 0; i < t_batchReleases.size(); i++) {
    BatchRelease r = std::move(t_batchReleases[i]);
    r.fn(r.owner.get());
  }
  t_batchReleases.clear();
  --depth_;
}

void OutputBatch::AtEnd(void (*release)(void*), std::shared_ptr<void> owner) {
  t_batchReleases.push_back(BatchRelease{release, std::move(owner)});
}

}  // namespace hollin
