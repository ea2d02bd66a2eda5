#include "util/testenv/testenv.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"

// The harness's entry point, referenced weakly: it resolves only in programs that link GoogleTest
// (whose main calls it), and is null everywhere else, the product library included.
namespace testing {
void InitGoogleTest(int* argc, char** argv) __attribute__((weak));
}  // namespace testing

namespace hollin::testenv {

namespace {

constexpr size_t kTraceHead = 128;
using TraceBuf = std::array<char, kTraceHead>;

class BufPool {
 public:
  std::unique_ptr<TraceBuf> Get() {
    MutexLock l(mu_);
    if (free_.empty()) return std::make_unique<TraceBuf>();
    std::unique_ptr<TraceBuf> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Put(std::unique_ptr<TraceBuf> b) {
    MutexLock l(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<TraceBuf>> free_ HOLLIN_GUARDED_BY(mu_);
};

BufPool& Pool() {
  static BufPool* const p = new BufPool();
  return *p;
}

// Appends s to buf at *n, as far as it fits.
void Put(TraceBuf& buf, size_t* n, std::string_view s) {
  size_t k = std::min(s.size(), buf.size() - *n);
  if (k > 0) std::memcpy(buf.data() + *n, s.data(), k);
  *n += k;
}

}  // namespace

bool InTest() {
  static const bool inTest = &testing::InitGoogleTest != nullptr;
  return inTest;
}

void AssertInTest() {
  if (!InTest()) Fatal("func called outside of test binary");
}

bool InSimulatedTimeTest() {
  if (!InTest()) return false;
  std::unique_ptr<TraceBuf> buf = Pool().Get();
  // A task's trace starts with its header line, which carries the task's name.
  size_t n = 0;
  Put(*buf, &n, "task ");
  Put(*buf, &n, CurrentTaskName());
  Put(*buf, &n, " [running]:\n");
  const bool marked =
      std::string_view(buf->data(), n).find(SimulatedTimeMarker) != std::string_view::npos;
  Pool().Put(std::move(buf));
  return marked;
}

}  // namespace hollin::testenv
