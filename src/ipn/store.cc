#include "ipn/store.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "health/health.h"
#include "ipn/build_settings.h"

namespace hollin::ipn {

Error ErrStateNotExist() {
  static const Error& err = *new Error(NewError("no state with given ID"));
  return err;
}

Error WriteState(StateStore& store, std::string_view key, std::span<const uint8_t> value) {
  auto old = store.ReadState(key);
  if (old.ok() && old->size() == value.size() &&
      std::equal(old->begin(), old->end(), value.begin())) {
    return {};
  }
  return store.WriteState(key, value);
}

Result<int64_t> ReadStoreInt(StateStore& store, std::string_view key) {
  auto v = store.ReadState(key);
  if (!v.ok()) return v.err();
  std::string_view s(reinterpret_cast<const char*>(v->data()), v->size());
  return ParseInt(s, 10, 64);
}

Error PutStoreInt(StateStore& store, std::string_view key, int64_t n) {
  return WriteState(store, key, std::string_view(std::to_string(n)));
}

StateKey CurrentProfileKey(std::string_view userID) { return "_current/" + std::string(userID); }

StateKey ServeConfigKey(std::string_view profileID) { return "_serve/" + std::string(profileID); }

std::string StateStoreWarning::Text(std::string_view error) {
  return Sprintf(
      "State store failed to initialize, Corvane will not work until this is resolved. See %s. "
      "Error: %s",
      settings::StateStoreHelpURL, error);
}

const health::Warnable* StateStoreHealthWarnable() {
  static const health::Warnable* w = health::Register({
      .Code = std::string(StateStoreWarning::Code),
      .Title = std::string(StateStoreWarning::Title),
      .Text =
          [](const health::Args& args) {
            auto it = args.find(std::string(health::ArgError));
            return StateStoreWarning::Text(it != args.end() ? it->second : "");
          },
      .Severity = std::string(StateStoreWarning::Severity),
      .ImpactsConnectivity = StateStoreWarning::ImpactsConnectivity,
  });
  return w;
}

void Init() { (void)StateStoreHealthWarnable(); }

}  // namespace hollin::ipn
