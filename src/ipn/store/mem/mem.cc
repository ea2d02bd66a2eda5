#include "ipn/store/mem/mem.h"

namespace hollin::mem {

Result<Bytes> Store::ReadState(std::string_view key) {
  MutexLock l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return ipn::ErrStateNotExist();
  return it->second;
}

Error Store::WriteState(std::string_view key, ipn::StateValue value) {
  MutexLock l(mu_);
  if (!value) {
    if (auto it = cache_.find(key); it != cache_.end()) cache_.erase(it);
    return {};
  }
  cache_.insert_or_assign(std::string(key), Bytes(value->begin(), value->end()));
  return {};
}

Result<std::shared_ptr<ipn::StateStore>> New(Logf, std::string_view) {
  return std::shared_ptr<ipn::StateStore>(std::make_shared<Store>());
}

}  // namespace hollin::mem
