// The one way components read system-policy settings. Every getter takes the caller's default,
// which is what comes back when nothing is configured; in this system nothing ever is, so the
// process-wide client is the no-op client.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "util/syspolicy/pkey/pkey.h"
#include "util/syspolicy/ptype/ptype.h"

namespace hollin::setting {
// The effective policy of a scope; defined by the policy layer.
class Snapshot;
}  // namespace hollin::setting

namespace hollin::policyclient {

// What a change callback is told: which settings differ between the old and the new policy.
class PolicyChange {
 public:
  virtual ~PolicyChange() = default;
  virtual bool HasChanged(const pkey::Key& key) const = 0;
  virtual bool HasChangedAnyOf(std::initializer_list<pkey::Key> keys) const = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<bool> GetBoolean(const pkey::Key& key, bool defaultValue) const = 0;
  virtual Result<Duration> GetDuration(const pkey::Key& key, Duration defaultValue) const = 0;
  // The effective policy for a user (empty: the device's own); may be none.
  virtual Result<std::shared_ptr<const setting::Snapshot>> GetPolicySnapshot(
      std::string_view userID) const = 0;
  virtual Result<ptype::PreferenceOption> GetPreferenceOption(
      const pkey::Key& key, ptype::PreferenceOption defaultValue) const = 0;
  virtual Result<std::string> GetString(const pkey::Key& key, std::string defaultValue) const = 0;
  virtual Result<std::vector<std::string>> GetStringArray(
      const pkey::Key& key, std::vector<std::string> defaultValue) const = 0;
  virtual Result<uint64_t> GetUint64(const pkey::Key& key, uint64_t defaultValue) const = 0;
  virtual Result<ptype::Visibility> GetVisibility(const pkey::Key& key) const = 0;
  // Whether any of the keys is configured.
  virtual Result<bool> HasAnyOf(std::initializer_list<pkey::Key> keys) const = 0;
  // Calls cb after the effective policy for userID changed; the returned function removes it.
  virtual Result<std::function<void()>> RegisterChangeCallback(
      std::string_view userID, std::function<void(const PolicyChange&)> cb) = 0;
  virtual void SetDebugLoggingEnabled(bool enabled) = 0;
};

// A client on which nothing is configured.
class NoPolicyClient final : public Client {
 public:
  Result<bool> GetBoolean(const pkey::Key&, bool defaultValue) const override {
    return defaultValue;
  }
  Result<Duration> GetDuration(const pkey::Key&, Duration defaultValue) const override {
    return defaultValue;
  }
  Result<std::shared_ptr<const setting::Snapshot>> GetPolicySnapshot(
      std::string_view) const override {
    return std::shared_ptr<const setting::Snapshot>();
  }
  Result<ptype::PreferenceOption> GetPreferenceOption(
      const pkey::Key&, ptype::PreferenceOption defaultValue) const override {
    return defaultValue;
  }
  Result<std::string> GetString(const pkey::Key&, std::string defaultValue) const override {
    return defaultValue;
  }
  Result<std::vector<std::string>> GetStringArray(
      const pkey::Key&, std::vector<std::string> defaultValue) const override {
    return defaultValue;
  }
  Result<uint64_t> GetUint64(const pkey::Key&, uint64_t defaultValue) const override {
    return defaultValue;
  }
  Result<ptype::Visibility> GetVisibility(const pkey::Key&) const override {
    return ptype::VisibleByPolicy;
  }
  Result<bool> HasAnyOf(std::initializer_list<pkey::Key>) const override { return false; }
  Result<std::function<void()>> RegisterChangeCallback(
      std::string_view, std::function<void(const PolicyChange&)>) override {
    return std::function<void()>([] {});
  }
  void SetDebugLoggingEnabled(bool) override {}
};

// The process-wide client: the no-op client in a test run, else the process's client, which
// nothing in this system replaces.
Client& Get();

}  // namespace hollin::policyclient
