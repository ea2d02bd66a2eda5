// Where the control client keeps the dial plan the coordination server sends; the backend clears
// it when the coordination server changes.
#pragma once

#include <optional>

#include "base/sync.h"
#include "base/thread_annotations.h"
#include "control/controlclient/controlclient.h"
#include "vellcfg/map.h"

namespace hollin::ipnlocal {

class dialPlanCell final : public controlclient::ControlDialPlanner {
 public:
  std::optional<vellcfg::ControlDialPlan> Load() override HOLLIN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return plan_;
  }
  void Store(const vellcfg::ControlDialPlan& p) override HOLLIN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    plan_ = p;
  }
  // Forgets the plan; true when there was one.
  bool Reset() HOLLIN_EXCLUDES(mu_) {
    MutexLock l(mu_);
    bool had = plan_.has_value();
    plan_.reset();
    return had;
  }

 private:
  Mutex mu_;
  std::optional<vellcfg::ControlDialPlan> plan_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::ipnlocal
