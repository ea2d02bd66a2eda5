// The vocabulary of the policy layer: the scopes a policy applies to, setting types and
// definitions, the origin of a value, the error text stored with a value, and the policy errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/result.h"
#include "util/syspolicy/pkey/pkey.h"

namespace hollin::setting {

using pkey::Key;

// A kind of scope; narrower scopes have larger numbers.
enum class Scope : int8_t { Device = 0, Profile = 1, User = 2 };
std::string String(Scope s);
Result<Scope> ParseScope(std::string_view text);

class PolicyScope {
 public:
  PolicyScope() = default;
  static PolicyScope Device() { return {}; }
  static PolicyScope Profile(std::string id) { return PolicyScope(Scope::Profile, "", std::move(id)); }
  static PolicyScope User(std::string id) { return PolicyScope(Scope::User, std::move(id), ""); }
  static PolicyScope ProfileUser(std::string profile, std::string user) {
    return PolicyScope(Scope::User, std::move(user), std::move(profile));
  }

  Scope Kind() const { return kind_; }
  const std::string& UserID() const { return userID_; }
  const std::string& ProfileID() const { return profileID_; }

  std::string String() const;
  std::string MarshalText() const { return String(); }
  // On failure the scope is the device scope.
  Error UnmarshalText(std::string_view text);

  bool Contains(const PolicyScope& other) const;
  bool StrictlyContains(const PolicyScope& other) const { return *this != other && Contains(other); }
  bool IsConfigurableSetting(const class Definition& d) const;

  friend bool operator==(const PolicyScope&, const PolicyScope&) = default;

 private:
  PolicyScope(Scope k, std::string user, std::string profile)
      : kind_(k), userID_(std::move(user)), profileID_(std::move(profile)) {}
  Scope kind_ = Scope::Device;
  std::string userID_;
  std::string profileID_;
};

// The device scope, fixed on first use.
const PolicyScope& DefaultScope();

// The value type of a setting.
enum class Type : int {
  Invalid = 0,
  Boolean = 1,
  Integer = 2,
  String = 3,
  StringList = 4,
  PreferenceOption = 5,
  Visibility = 6,
  Duration = 7,
};
std::string String(Type t);

// Operating-system names; empty means every platform.
class PlatformList {
 public:
  PlatformList() = default;
  PlatformList(std::vector<std::string> names) : names_(std::move(names)) {}  // NOLINT
  // True when empty or naming the current OS (any letter case).
  bool HasCurrent() const;
  void mergeFrom(const PlatformList& other);
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

class Definition {
 public:
  Definition(Key key, Scope scope, Type typ, PlatformList platforms = {})
      : key_(std::move(key)), scope_(scope), typ_(typ), platforms_(std::move(platforms)) {}
  const Key& GetKey() const { return key_; }
  Scope GetScope() const { return scope_; }
  Type GetType() const { return typ_; }
  const PlatformList& Platforms() const { return platforms_; }
  PlatformList& Platforms() { return platforms_; }
  std::string String() const;

 private:
  Key key_;
  Scope scope_;
  Type typ_;
  PlatformList platforms_;
};

using DefinitionRef = std::shared_ptr<Definition>;
// Same definition, both missing, or equal key, type and scope (platforms are not compared).
bool Equal(const Definition* a, const Definition* b);
std::string String(const Definition* d);  // "(nil)" for a missing one

using DefinitionMap = std::map<Key, DefinitionRef>;

// Merges the platforms of equal definitions of one key; unequal ones fail.
Result<DefinitionMap> DefinitionMapOf(const std::vector<DefinitionRef>& defs);

// Every definition of the process-wide list, built once on the first call (error kept).
Result<std::vector<DefinitionRef>> Definitions();
// Adds a definition to the process-wide list; only before the first Definitions call (tests).
Error RegisterDefinition(DefinitionRef d);

struct Origin {
  struct settingOrigin {
    std::string Name;
    PolicyScope Scope;
    HOLLIN_RECORD(settingOrigin, "setting.settingOrigin", HOLLIN_FIELD(Name, json::OmitEmpty),
                  HOLLIN_FIELD(Scope))
    bool operator==(const settingOrigin&) const = default;
  };
  settingOrigin data;

  Origin() = default;
  Origin(PolicyScope scope, std::string name = "") : data{std::move(name), std::move(scope)} {}
  const std::string& Name() const { return data.Name; }
  const PolicyScope& GetScope() const { return data.Scope; }
  std::string String() const;
  void MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const Origin&) const = default;
};

// An error that is its own text; stored with a setting value.
class ErrorText final : public ErrorImpl {
 public:
  explicit ErrorText(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};
using ErrorTextRef = std::shared_ptr<const ErrorText>;
Error AsError(const ErrorTextRef& t);

// The error as stored in an item: none for success, "not configured" and "no such key".
ErrorTextRef MaybeErrorText(const Error& err);

const Error& ErrNotConfigured();
const Error& ErrNoSuchKey();
const Error& ErrTypeMismatch();

// The policy start-up hook: functions run once on first use, the first error kept.
void AddInit(std::function<Error()> fn);
Error RunInit();

}  // namespace hollin::setting
