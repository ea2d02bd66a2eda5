/*
 * Keeps named metric values that many threads update and that are read back as JSON text. Numeric
 * variables change through atomics, while a mutex guards the layout of each map and of the
 * process-wide registry. Lookups hand out shared pointers, so a variable stays usable after the
 * lock is released or its entry is replaced. Iteration copies the entries under the lock and calls
 * back after it, so callbacks may use the same map or registry.
 */
#include "metrics/vars.h"

#include "base/error.h"
#include "base/strconv.h"

namespace hollin::metrics {

void Float::Add(double d) {
  uint64_t cur = bits_.load(std::memory_order_relaxed);
  // A failed exchange loads the current bits into cur, so the next try adds d to the newest value
  // and no concurrent Add is lost.
  while (!bits_.compare_exchange_weak(cur, std::bit_cast<uint64_t>(std::bit_cast<double>(cur) + d),
                                      std::memory_order_relaxed)) {
  }
}

std::string Float::String() const { return FormatFloat(Value()); }

std::string FuncValue::JSON() const {
  switch (kind) {
    case Kind::Text: {
      std::string out;
      // Returning here drops whatever a failed marshal left in out.
      if (json::AppendMarshal(out, text)) return "null";
      return out;
    }
    case Kind::Signed:
      return std::to_string(i);
    case Kind::Unsigned:
      return std::to_string(u);
    case Kind::Float: {
      auto r = json::Marshal(f);
      return r.ok() ? std::move(*r) : std::string("null");
    }
    case Kind::Other:
      break;
  }
  // The text is already JSON here, such as a bool's true, so quoting it again would turn it into a
  // string.
  return text;
}

std::string FormatFloat(double d) { return hollin::FormatFloat(d, 'g', -1, 64); }

void AppendFloat(std::string& out, double d) { hollin::AppendFloat(out, d, 'g', -1, 64); }

std::shared_ptr<Var> Map::Get(std::string_view key) const {
  MutexLock l(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

void Map::Set(std::string_view key, std::shared_ptr<Var> v) {
  MutexLock l(mu_);
  m_.insert_or_assign(std::string(key), std::move(v));
}

void Map::Add(std::string_view key, int64_t n) {
  std::shared_ptr<Var> v;
  {
    MutexLock l(mu_);
    auto it = m_.find(key);
    // Lookup and insertion share one lock hold, so two threads adding to a new key reach the same
    // Int.
    if (it == m_.end()) it = m_.emplace(std::string(key), std::make_shared<Int>()).first;
    v = it->second;
  }
  // A null entry also fails this cast and aborts.
  auto* i = dynamic_cast<Int*>(v.get());
  if (i == nullptr) Fatal("metrics: Add on a variable that is not an integer: " + std::string(key));
  i->Add(n);
}

void Map::AddFloat(std::string_view key, double d) {
  std::shared_ptr<Var> v;
  {
    MutexLock l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) it = m_.emplace(std::string(key), std::make_shared<Float>()).first;
    v = it->second;
  }
  auto* f = dynamic_cast<Float*>(v.get());
  if (f == nullptr) Fatal("metrics: AddFloat on a variable that is not a float: " + std::string(key));
  f->Add(d);
}

void Map::Do(
    const std::function<void(const std::string& key, const std::shared_ptr<Var>& v)>& fn) const {
  std::vector<std::pair<std::string, std::shared_ptr<Var>>> entries;
  {
    MutexLock l(mu_);
    entries.assign(m_.begin(), m_.end());
  }
  for (const auto& [k, v] : entries) fn(k, v);
}

std::string Map::String() const {
  std::string out = "{";
  bool first = true;
  Do([&](const std::string& k, const std::shared_ptr<Var>& v) {
    if (!first) out += ", ";
    first = false;
    if (json::AppendMarshal(out, k)) out += "\"\"";
    out += ": ";
    // A key set to a null variable prints as null, which keeps the object well formed.
    out += v ? v->String() : "null";
  });
  out += "}";
  return out;
}

namespace {

struct Registry {
  Mutex mu;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> vars HOLLIN_GUARDED_BY(mu);
};

Registry& registry() {
  // Never deleted, so variables can still be reached while static objects are being destroyed at
  // exit.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void Publish(std::string name, std::shared_ptr<Var> v) {
  Registry& r = registry();
  MutexLock l(r.mu);
  // The check and the insertion stay under one lock, so two threads cannot both claim a name.
  if (r.vars.count(name)) Fatal("metrics: reuse of published variable name " + name);
  r.vars.emplace(std::move(name), std::move(v));
}

std::shared_ptr<Var> Get(std::string_view name) {
  Registry& r = registry();
  MutexLock l(r.mu);
  auto it = r.vars.find(name);
  return it == r.vars.end() ? nullptr : it->second;
}

void Do(const std::function<void(const std::string& name, const std::shared_ptr<Var>& v)>& fn) {
  std::vector<std::pair<std::string, std::shared_ptr<Var>>> entries;
  {
    Registry& r = registry();
    MutexLock l(r.mu);
    entries.assign(r.vars.begin(), r.vars.end());
  }
  for (const auto& [k, v] : entries) fn(k, v);
}

}  // namespace hollin::metrics
