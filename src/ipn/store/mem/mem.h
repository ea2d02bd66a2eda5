// A state store kept in memory only, for ephemeral nodes and tests.
#pragma once

#include <map>
#include <string>

#include "base/fmt.h"
#include "base/sync.h"
#include "ipn/store.h"

namespace hollin::mem {

class Store final : public ipn::StateStore {
 public:
  Result<Bytes> ReadState(std::string_view key) override;
  // An absent value deletes the key; always succeeds.
  Error WriteState(std::string_view key, ipn::StateValue value) override;
  std::string String() const override { return "mem.Store"; }

 private:
  Mutex mu_;
  std::map<std::string, Bytes, std::less<>> cache_ HOLLIN_GUARDED_BY(mu_);
};

// The provider constructor; both arguments are ignored.
Result<std::shared_ptr<ipn::StateStore>> New(Logf logf, std::string_view path);

}  // namespace hollin::mem
