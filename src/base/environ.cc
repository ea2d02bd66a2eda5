/*
 * Serves environment lookups from two maps behind one mutex: initial holds what the process
 * started with, and values starts as its copy and takes the changes made by Set. Each function
 * reaches the maps through TheStore, whose first call reads environ, so no separate setup call has
 * to come first.
 */
#include "base/environ.h"

#include <map>

#include "base/sync.h"

extern char** environ;

namespace hollin::env {

namespace {

struct Store {
  Mutex mu;
  std::map<std::string, std::string, std::less<>> initial HOLLIN_GUARDED_BY(mu);
  std::map<std::string, std::string, std::less<>> values HOLLIN_GUARDED_BY(mu);
};

// The one read of the process environment. Leaked: lookups may come from threads that outlive
// static destruction.
Store& TheStore() {
  // A function-local static is initialised once even when threads race for the first call; the
  // losers wait and then see filled maps.
  static Store* s = [] {
    auto* st = new Store();
    MutexLock l(st->mu);
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      // The first '=' splits the entry, so "A=b=c" gives A the value "b=c". Entries with no '=' or
      // an empty name are dropped.
      if (eq == std::string_view::npos || eq == 0) continue;
      // The first of duplicate names wins, as getenv finds it.
      st->initial.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    st->values = st->initial;
    return st;
  }();
  return *s;
}

}  // namespace

void Load() { (void)TheStore(); }

std::optional<std::string> Lookup(std::string_view name) {
  Store& s = TheStore();
  MutexLock l(s.mu);
  auto it = s.values.find(name);
  if (it == s.values.end()) return std::nullopt;
  // Copied while the lock is held, so a later Set cannot change the caller's text.
  return it->second;
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

std::optional<std::string> Initial(std::string_view name) {
  Store& s = TheStore();
  MutexLock l(s.mu);
  auto it = s.initial.find(name);
  if (it == s.initial.end()) return std::nullopt;
  return it->second;
}

void Set(std::string_view name, std::string_view value) {
  Store& s = TheStore();
  MutexLock l(s.mu);
  auto it = s.values.find(name);
  if (it == s.values.end()) {
    s.values.emplace(std::string(name), std::string(value));
  } else {
    it->second.assign(value);
  }
}

std::vector<std::string> Environ(const std::function<bool(std::string_view name)>& omit) {
  std::vector<std::string> out;
  {
    Store& s = TheStore();
    MutexLock l(s.mu);
    out.reserve(s.values.size());
    for (const auto& [k, v] : s.values) out.push_back(k + "=" + v);
  }
  // Runs on the finished copy with the lock released, so omit may itself call Lookup or Set.
  if (omit) {
    std::erase_if(out, [&](const std::string& kv) {
      return omit(std::string_view(kv).substr(0, kv.find('=')));
    });
  }
  return out;
}

}  // namespace hollin::env
