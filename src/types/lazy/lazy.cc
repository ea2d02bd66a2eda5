#include "types/lazy/lazy.h"

namespace hollin::lazy {

const Error& ErrInitAborted() {
  static const Error& err = *new Error(NewError("lazy: deferred initialisation aborted"));
  return err;
}

bool DeferredInit::Defer(std::function<Error()> fn) {
  MutexLock l(mu_);
  if (done_.load(std::memory_order_relaxed)) return false;
  funcs_.push_back(std::move(fn));
  return true;
}

Error DeferredInit::Do() {
  if (done_.load(std::memory_order_acquire)) return result_;
  MutexLock l(mu_);
  if (done_.load(std::memory_order_relaxed)) return result_;
  std::vector<std::function<Error()>> funcs = std::move(funcs_);
  funcs_.clear();
  Error result;
  try {
    for (auto& fn : funcs) {
      if (Error err = fn()) {
        result = std::move(err);
        break;
      }
    }
  } catch (...) {
    result_ = ErrInitAborted();
    done_.store(true, std::memory_order_release);
    throw;
  }
  result_ = std::move(result);
  done_.store(true, std::memory_order_release);
  return result_;
}

}  // namespace hollin::lazy
