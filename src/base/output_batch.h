// OutputBatch: a thread's burst of small writes, so that a writer which would send each at once
// can queue them while the burst lasts and send them together when it ends.
#pragma once

#include <memory>

namespace hollin {

// Open on the thread that produces the burst, for as long as it produces it; batches nest and
// only the outermost one's end releases. A writer that queues asks for one release per batch.
class OutputBatch {
 public:
  OutputBatch() noexcept { ++depth_; }
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  // Whether a batch is open on this thread.
  static bool Open() noexcept { return depth_ > 0; }

  // Calls release(owner) when the outermost batch of this thread ends, on this thread; the
  // batch keeps owner alive until then. Only while Open().
  static void AtEnd(void (*release)(void*), std::shared_ptr<void> owner);

 private:
  static thread_local int depth_;
};

}  // namespace hollin
