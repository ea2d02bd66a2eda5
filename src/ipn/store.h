// The state-store contract: a small key-value map the backend keeps its persistent state in, and
// the helpers every caller shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/strconv.h"

namespace hollin::health {
struct Warnable;
}

namespace hollin::ipn {

// A key of the state store ("_machinekey", "_current-profile", "_serve/<id>", ...).
using StateKey = std::string;

// What ReadState returns for a key that was never written or was deleted; compare with Is.
Error ErrStateNotExist();

// A value to write: absent deletes the key, present (even empty) is a value.
using StateValue = std::optional<std::span<const uint8_t>>;

// Text as a state value.
inline std::span<const uint8_t> StateBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class StateStore {
 public:
  virtual ~StateStore() = default;
  // An owned copy of the key's bytes, or ErrStateNotExist().
  virtual Result<Bytes> ReadState(std::string_view key) = 0;
  virtual Error WriteState(std::string_view key, StateValue value) = 0;
  virtual std::string String() const = 0;
};

// A store that is handed the node's dialer when the backend starts (no store here offers it).
class StateStoreDialerSetter {
 public:
  virtual ~StateStoreDialerSetter() = default;
};

// A store that encrypts its state; reported in host information.
class EncryptedStateStore : public StateStore {
 public:
  virtual void stateStoreIsEncrypted() = 0;
};

// Writes value unless the store already holds exactly those bytes.
Error WriteState(StateStore& store, std::string_view key, std::span<const uint8_t> value);
inline Error WriteState(StateStore& store, std::string_view key, std::string_view value) {
  return WriteState(store, key, StateBytes(value));
}

// The key's bytes as a signed decimal integer; a read error comes back with 0.
Result<int64_t> ReadStoreInt(StateStore& store, std::string_view key);
// Stores n as decimal text, skipping the write when unchanged.
Error PutStoreInt(StateStore& store, std::string_view key, int64_t n);

// "_current/" + the local user ID.
StateKey CurrentProfileKey(std::string_view userID);
// The key the profile's serving configuration is stored under: "_serve/" + the profile ID.
StateKey ServeConfigKey(std::string_view profileID);

// The state-store health warning, as the health tracker registers it.
struct StateStoreWarning {
  static constexpr std::string_view Code = "state-store-health";
  static constexpr std::string_view Title = "Corvane state store failed to initialize";
  static constexpr std::string_view Severity = "high";
  static constexpr bool ImpactsConnectivity = true;
  // The message for the warning's "error" argument.
  static std::string Text(std::string_view error);
};

// The state-store warning in the process's warning registry; registered on first use.
const health::Warnable* StateStoreHealthWarnable();

// Registers the package's warning. Idempotent.
void Init();

}  // namespace hollin::ipn
