/*
 * Implements the scopes, definitions, origins and stored errors of the policy layer. Two
 * process-wide lists feed it: start-up functions, run once by RunInit, and setting definitions,
 * which Definitions() runs through RunInit and then freezes into a map. Both outcomes are kept,
 * errors included, so a failed start is not retried. Scopes convert to and from text such as
 * "Profile(p)/User(u)", and Contains decides which scopes a policy reaches.
 */
#include "util/syspolicy/setting/setting.h"

#include <algorithm>
#include <mutex>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "version/version.h"

namespace hollin::setting {

namespace {

struct InitList {
  std::mutex mu;
  std::vector<std::function<Error()>> fns;
  std::once_flag once;
  Error err;
};

// Built on first use, so AddInit works even from another file's static initialiser.
InitList& Inits() {
  static InitList l;
  return l;
}

struct DefinitionList {
  std::mutex mu;
  std::vector<DefinitionRef> defs;
  // Set when Definitions() reads the list; from then on RegisterDefinition refuses, as the built
  // map would miss the addition.
  bool inUse = false;
};

DefinitionList& Defs() {
  static DefinitionList l;
  return l;
}

}  // namespace

void AddInit(std::function<Error()> fn) {
  std::lock_guard lock(Inits().mu);
  Inits().fns.push_back(std::move(fn));
}

// The first failing function stops the rest, and every later call returns its error. A function
// added after the first run is not called.
Error RunInit() {
  InitList& l = Inits();
  std::call_once(l.once, [&] {
    std::vector<std::function<Error()>> fns;
    {
      std::lock_guard lock(l.mu);
      // Copied so that the functions run without mu held; one that calls AddInit would otherwise
      // deadlock.
      fns = l.fns;
    }
    for (auto& fn : fns) {
      if (Error e = fn()) {
        l.err = e;
        return;
      }
    }
  });
  return l.err;
}

std::string String(Scope s) {
  switch (s) {
    case Scope::Device: return "Device";
    case Scope::Profile: return "Profile";
    case Scope::User: return "User";
  }
  Fatal("unreachable");
}

Result<Scope> ParseScope(std::string_view text) {
  std::string lower = ToLowerASCII(text);
  if (lower == "device") return Scope::Device;
  if (lower == "profile") return Scope::Profile;
  if (lower == "user") return Scope::User;
  return Errorf("%q is not a valid scope", text);
}

// Names the profile part when there is one, then the user part: ProfileUser("p", "u") gives
// "Profile(p)/User(u)" and User("u") gives "User(u)". Without IDs only the kind is printed.
std::string PolicyScope::String() const {
  if (userID_.empty() && profileID_.empty()) return setting::String(kind_);
  std::string s;
  if (kind_ == Scope::Profile || !profileID_.empty()) {
    s += "Profile";
    if (!profileID_.empty()) s += "(" + profileID_ + ")";
    if (kind_ != Scope::Profile) s += "/";
  }
  if (kind_ == Scope::User) {
    s += "User";
    if (!userID_.empty()) s += "(" + userID_ + ")";
  }
  return s;
}

Error PolicyScope::UnmarshalText(std::string_view text) {
  *this = PolicyScope();
  std::string_view parts[2];
  size_t n = 1;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    parts[0] = text.substr(0, slash);
    parts[1] = text.substr(slash + 1);
    n = 2;
  } else {
    parts[0] = text;
  }
  // Filled separately and assigned at the end, so an error halfway leaves no partly parsed scope
  // behind.
  PolicyScope out;
  for (size_t i = 0; i < n; ++i) {
    std::string_view part = parts[i], name = part, id;
    if (size_t open = part.find('('); open != std::string_view::npos) {
      // The last closing parenthesis ends the ID, so "User(a(b))" yields the ID "a(b)".
      size_t close = part.rfind(')');
      if (close == std::string_view::npos || close < open) {
        return Errorf("%q is not a valid scope string", part);
      }
      name = part.substr(0, open);
      id = part.substr(open + 1, close - open - 1);
    }
    auto kind = ParseScope(name);
    if (!kind.ok()) return kind.err();
    // The second part must be narrower than the first: "Profile(p)/User(u)" passes,
    // "User(u)/Profile(p)" fails because 1 <= 2.
    if (i == 1 && *kind <= out.kind_) return Errorf("invalid scope hierarchy: %s", text);
    out.kind_ = *kind;
    switch (*kind) {
      case Scope::Profile: out.profileID_ = std::string(id); break;
      case Scope::User: out.userID_ = std::string(id); break;
      case Scope::Device:
        if (!id.empty()) return Errorf("the device scope must not have an ID: %s", text);
        break;
    }
  }
  *this = std::move(out);
  return {};
}

bool PolicyScope::Contains(const PolicyScope& other) const {
  // A broader scope is never inside a narrower one. Past this check, Profile("p") contains
  // ProfileUser("p", "u") but not User("u"), whose profile ID is empty.
  if (other.kind_ < kind_) return false;
  switch (kind_) {
    case Scope::Device: return true;
    case Scope::Profile: return profileID_ == other.profileID_;
    case Scope::User: return userID_ == other.userID_;
  }
  Fatal("unreachable");
}

// A definition's scope is the narrowest at which it may be set: a User setting can be configured
// at all three levels, a Device setting only at the device's.
bool PolicyScope::IsConfigurableSetting(const Definition& d) const { return d.GetScope() >= kind_; }

const PolicyScope& DefaultScope() {
  static const PolicyScope s = [] {
    (void)RunInit();
    return PolicyScope::Device();
  }();
  return s;
}

std::string String(Type t) {
  switch (t) {
    case Type::Invalid: return "Invalid";
    case Type::Boolean: return "Boolean";
    case Type::Integer: return "Integer";
    case Type::String: return "String";
    case Type::StringList: return "StringList";
    case Type::PreferenceOption: return "PreferenceOption";
    case Type::Visibility: return "Visibility";
    case Type::Duration: return "Duration";
  }
  Fatal("unreachable");
}

bool PlatformList::HasCurrent() const {
  if (names_.empty()) return true;
  std::string_view os = version::OS();
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return EqualFold(n, os); });
}

// An empty list means every platform, so it absorbs the other: {"linux"} with {"windows"} gives
// both, {"linux"} with {} gives {}. Sorting comes first because unique drops only adjacent
// duplicates.
void PlatformList::mergeFrom(const PlatformList& other) {
  if (names_.empty()) return;
  if (other.names_.empty()) {
    names_.clear();
    return;
  }
  names_.insert(names_.end(), other.names_.begin(), other.names_.end());
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

bool Equal(const Definition* a, const Definition* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->GetKey() == b->GetKey() && a->GetType() == b->GetType() && a->GetScope() == b->GetScope();
}

std::string String(const Definition* d) { return d == nullptr ? "(nil)" : d->String(); }

std::string Definition::String() const {
  return Sprintf("%s(%q, %s)", setting::String(scope_), key_.String(), setting::String(typ_));
}

Result<DefinitionMap> DefinitionMapOf(const std::vector<DefinitionRef>& defs) {
  DefinitionMap m;
  for (const DefinitionRef& d : defs) {
    auto [it, added] = m.try_emplace(d->GetKey(), d);
    if (added) continue;
    if (!Equal(it->second.get(), d.get())) return Errorf("duplicate policy definition: %q", d->GetKey().String());
    // Changes the first definition in place, so everyone sharing it sees the wider list. The same
    // object listed twice is skipped, since mergeFrom would insert a vector into itself.
    if (it->second != d) it->second->Platforms().mergeFrom(d->Platforms());
  }
  return m;
}

Error RegisterDefinition(DefinitionRef d) {
  DefinitionList& l = Defs();
  std::lock_guard lock(l.mu);
  if (l.inUse) return NewError("policy definitions are already in use");
  l.defs.push_back(std::move(d));
  return {};
}

Result<std::vector<DefinitionRef>> Definitions() {
  static const Result<DefinitionMap> built = []() -> Result<DefinitionMap> {
    // Runs before the list is locked, so start-up functions can call RegisterDefinition.
    if (Error e = RunInit()) return e;
    DefinitionList& l = Defs();
    std::lock_guard lock(l.mu);
    l.inUse = true;
    return DefinitionMapOf(l.defs);
  }();
  if (!built.ok()) return built.err();
  std::vector<DefinitionRef> out;
  out.reserve(built->size());
  // The map is ordered, so definitions come out sorted by key; the pointers are shared with the
  // map, not copies of the definitions.
  for (const auto& [k, d] : *built) out.push_back(d);
  return out;
}

std::string Origin::String() const {
  if (data.Name.empty()) return data.Scope.String();
  return Sprintf("%s (%s)", data.Name, data.Scope.String());
}

void Origin::MarshalJSON(std::string& out) const {
  auto s = json::Marshal(data);
  // A value that fails to marshal becomes null, which keeps the surrounding JSON well formed.
  out += s.ok() ? *s : "null";
}

Error Origin::UnmarshalJSON(std::string_view raw) { return json::Unmarshal(raw, data); }

Error AsError(const ErrorTextRef& t) { return t ? Error(t) : Error(); }

// An ErrorText is reused as it is; another error is reduced to its message, and its original
// object is not kept.
ErrorTextRef MaybeErrorText(const Error& err) {
  if (!err) return nullptr;
  if (Is(err, ErrNotConfigured()) || Is(err, ErrNoSuchKey())) return nullptr;
  if (auto t = std::dynamic_pointer_cast<const ErrorText>(err.shared())) return t;
  return std::make_shared<const ErrorText>(err.Message());
}

const Error& ErrNotConfigured() {
  // Not deleted, so the reference remains valid during process exit.
  static const Error& e = *new Error(NewError("not configured"));
  return e;
}
const Error& ErrNoSuchKey() {
  static const Error& e = *new Error(NewError("no such key"));
  return e;
}
const Error& ErrTypeMismatch() {
  static const Error& e = *new Error(NewError("type mismatch"));
  return e;
}

}  // namespace hollin::setting
