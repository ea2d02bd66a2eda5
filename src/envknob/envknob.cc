/*
 * Reads settings from the environment in two ways: direct getters look a name up on each call,
 * while registered knobs use a typed cell that Bind makes once per name and type. One registry
 * mutex guards the cells and the notes, the record of values that LogCurrent prints. Setenv
 * changes the environment, the note and the cells of that name under one hold of the mutex, so
 * they stay in step. Text that fails to parse yields a default or zero and a log line, written
 * after the mutex is released. Init loads the environment before it registers the knobs defined
 * here.
 */
#include "envknob/envknob.h"

#include <map>
#include <vector>

#include "base/environ.h"
#include "base/strconv.h"
#include "types/logger/stdlog/stdlog.h"
#include "version/version.h"

namespace hollin::envknob {

namespace {

using detail::BoolCell;
using detail::DurationCell;
using detail::IntCell;
using detail::OptBoolCell;
using detail::StringCell;

// The unique_ptr keeps a cell at one address while the map changes, so pointers from Bind stay
// good.
template <class Cell>
using CellMap = std::map<std::string, std::unique_ptr<Cell>, std::less<>>;

// At most one error line per operation, written once the lock is released: the standard log's
// output may take locks of its own (the host's log file), and a line must never be written with
// the registry locked.
struct ErrLine {
  std::string text;
  // The first message wins. Setting "maybe" on a name bound both as boolean and as integer logs
  // the boolean complaint alone.
  template <class... Args>
  void Set(std::string_view format, const Args&... args) {
    if (text.empty()) text = Sprintf(format, args...);
  }
  // Relies on scope order: an ErrLine must be declared before the MutexLock, so that it is
  // destroyed after it and prints with mu already released.
  ~ErrLine() {
    if (!text.empty()) stdlog::Printf("%s", text);
  }
};

class Registry {
 public:
  // Cells are never freed, and neither is the registry: getters may be read until the process
  // is gone, from threads that outlive static destruction.
  static Registry& Get() {
    static Registry* r = new Registry;
    return *r;
  }

  Mutex mu;

  // Under mu, so a lookup and a Setenv of the same name are ordered with the cells.
  std::string GetenvLocked(std::string_view name) HOLLIN_REQUIRES(mu) { return env::Get(name); }

  // An empty value removes the note, so LogCurrent lists only names with text.
  void NoteLocked(std::string_view name, std::string_view value) HOLLIN_REQUIRES(mu) {
    if (value.empty()) {
      auto it = notes_.find(name);
      if (it != notes_.end()) notes_.erase(it);
      return;
    }
    auto it = notes_.find(name);
    if (it == notes_.end()) {
      notes_.emplace(std::string(name), std::string(value));
    } else {
      it->second.assign(value);
    }
  }

  std::vector<std::pair<std::string, std::string>> NotesLocked() HOLLIN_REQUIRES(mu) {
    return {notes_.begin(), notes_.end()};
  }

  // The setters: note the text, then store the parsed value, or the zero value for an empty or
  // malformed text.
  void SetStringLocked(StringCell& c, std::string_view v, ErrLine&) HOLLIN_REQUIRES(mu) {
    NoteLocked(c.name, v);
    c.value.Store(std::make_shared<const std::string>(v));
  }
  void SetBoolLocked(BoolCell& c, std::string_view v, ErrLine& err) HOLLIN_REQUIRES(mu) {
    // The raw text is noted before parsing, so malformed text shows up in LogCurrent while the
    // cell holds false.
    NoteLocked(c.name, v);
    bool b = false;
    if (!v.empty()) {
      Result<bool> r = ParseBool(v);
      if (r.ok()) {
        b = *r;
      } else {
        err.Set("invalid boolean environment variable %s value %q", c.name, v);
      }
    }
    c.value.store(b, std::memory_order_release);
  }
  void SetOptBoolLocked(OptBoolCell& c, std::string_view v, ErrLine& err) HOLLIN_REQUIRES(mu) {
    NoteLocked(c.name, v);
    // Three states: 1 for true, -1 for false, 0 for unset or malformed.
    int8_t b = 0;
    if (!v.empty()) {
      Result<bool> r = ParseBool(v);
      if (r.ok()) {
        b = *r ? 1 : -1;
      } else {
        err.Set("invalid boolean environment variable %s value %q", c.name, v);
      }
    }
    c.value.store(b, std::memory_order_release);
  }
  void SetDurationLocked(DurationCell& c, std::string_view v, ErrLine& err) HOLLIN_REQUIRES(mu) {
    NoteLocked(c.name, v);
    int64_t d = 0;
    if (!v.empty()) {
      Result<Duration> r = ParseDuration(v);
      if (r.ok()) {
        d = r->count();
      } else {
        err.Set("invalid duration environment variable %s value %q", c.name, v);
      }
    }
    c.value.store(d, std::memory_order_release);
  }
  void SetIntLocked(IntCell& c, std::string_view v, ErrLine& err) HOLLIN_REQUIRES(mu) {
    NoteLocked(c.name, v);
    int64_t n = 0;
    if (!v.empty()) {
      Result<int64_t> r = ParseInt(v, 10, 64);
      if (r.ok()) {
        n = *r;
      } else {
        err.Set("invalid int environment variable %s value %q", c.name, v);
      }
    }
    c.value.store(n, std::memory_order_release);
  }

  // The cell of name in m, made and set from the environment when the name is new.
  template <class Cell>
  using Setter = void (Registry::*)(Cell&, std::string_view, ErrLine&);

  // map and set are member pointers, so one body serves all five cell types. The environment is
  // read once, when the cell is made; a later call with the same name returns the same cell
  // without reading again, and from then on only Setenv changes it. The same name may have a cell
  // in each of the maps.
  template <class Cell>
  const Cell* Bind(CellMap<Cell> Registry::*map, std::string_view name, Setter<Cell> set)
      HOLLIN_EXCLUDES(mu) {
    ErrLine err;
    MutexLock l(mu);
    CellMap<Cell>& m = this->*map;
    auto it = m.find(name);
    if (it != m.end()) return it->second.get();
    auto cell = std::make_unique<Cell>(std::string(name));
    Cell* c = cell.get();
    m.emplace(std::string(name), std::move(cell));
    (this->*set)(*c, GetenvLocked(name), err);
    return c;
  }

  template <class Cell>
  Cell* FindLocked(CellMap<Cell>& m, std::string_view name) HOLLIN_REQUIRES(mu) {
    auto it = m.find(name);
    return it == m.end() ? nullptr : it->second.get();
  }

  CellMap<StringCell> strings HOLLIN_GUARDED_BY(mu);
  CellMap<BoolCell> bools HOLLIN_GUARDED_BY(mu);
  CellMap<OptBoolCell> optBools HOLLIN_GUARDED_BY(mu);
  CellMap<DurationCell> durations HOLLIN_GUARDED_BY(mu);
  CellMap<IntCell> ints HOLLIN_GUARDED_BY(mu);

 private:
  Registry() = default;
  std::map<std::string, std::string, std::less<>> notes_ HOLLIN_GUARDED_BY(mu);
};

// Reads a boolean now, with def for an empty or malformed value; a parsed value is noted in its
// canonical form.
bool BoolOr(std::string_view name, bool def) {
  Registry& r = Registry::Get();
  ErrLine err;
  MutexLock l(r.mu);
  std::string v = r.GetenvLocked(name);
  // This return and the one for malformed text leave any earlier note as it is.
  if (v.empty()) return def;
  Result<bool> b = ParseBool(v);
  if (!b.ok()) {
    err.Set("invalid boolean environment variable %s value %q", name, v);
    return def;
  }
  r.NoteLocked(name, FormatBool(*b));
  return *b;
}

}  // namespace

std::string String(std::string_view name) {
  Registry& r = Registry::Get();
  MutexLock l(r.mu);
  std::string v = r.GetenvLocked(name);
  r.NoteLocked(name, v);
  return v;
}

bool Bool(std::string_view name) { return BoolOr(name, false); }

bool BoolDefaultTrue(std::string_view name) { return BoolOr(name, true); }

// Does not note the value, so it adds nothing to LogCurrent. The second result separates an
// explicit false, {false, true}, from unset or malformed text, {false, false}. The inner block
// ends the lock before the log call, so no ErrLine is needed.
std::pair<bool, bool> LookupBool(std::string_view name) {
  Registry& r = Registry::Get();
  std::string v;
  {
    MutexLock l(r.mu);
    v = r.GetenvLocked(name);
  }
  if (v.empty()) return {false, false};
  Result<bool> b = ParseBool(v);
  if (!b.ok()) {
    stdlog::Printf("invalid boolean environment variable %s value %q", name, v);
    return {false, false};
  }
  return {*b, true};
}

// The text "0" gives {0, true}; unset and malformed text both give {0, false}, and only malformed
// text is logged.
std::pair<int64_t, bool> LookupInt(std::string_view name) {
  Registry& r = Registry::Get();
  ErrLine err;
  MutexLock l(r.mu);
  std::string v = r.GetenvLocked(name);
  if (v.empty()) return {0, false};
  Result<int64_t> n = ParseInt(v, 10, 64);
  if (!n.ok()) {
    err.Set("invalid integer environment variable %s: %v", name, n.err());
    return {0, false};
  }
  r.NoteLocked(name, v);
  return {*n, true};
}

std::pair<uint64_t, bool> LookupUintSized(std::string_view name, int base, int bitSize) {
  Registry& r = Registry::Get();
  ErrLine err;
  MutexLock l(r.mu);
  std::string v = r.GetenvLocked(name);
  if (v.empty()) return {0, false};
  Result<uint64_t> n = ParseUint(v, base, bitSize);
  if (!n.ok()) {
    err.Set("invalid unsigned integer environment variable %s: %v", name, n.err());
    return {0, false};
  }
  r.NoteLocked(name, v);
  return {*n, true};
}

// Unlike String it leaves no note, so by itself it adds nothing to LogCurrent.
std::string Getenv(std::string_view name) {
  Registry& r = Registry::Get();
  MutexLock l(r.mu);
  return r.GetenvLocked(name);
}

// Goes past the registry and its mutex. An absent initial value and an empty one look alike here.
std::string InitialValue(std::string_view name) {
  return env::Initial(name).value_or(std::string());
}

namespace detail {

const StringCell* BindString(std::string_view name) {
  Registry& r = Registry::Get();
  return r.Bind(&Registry::strings, name, &Registry::SetStringLocked);
}

const BoolCell* BindBool(std::string_view name) {
  Registry& r = Registry::Get();
  return r.Bind(&Registry::bools, name, &Registry::SetBoolLocked);
}

const OptBoolCell* BindOptBool(std::string_view name) {
  Registry& r = Registry::Get();
  return r.Bind(&Registry::optBools, name, &Registry::SetOptBoolLocked);
}

const DurationCell* BindDuration(std::string_view name) {
  Registry& r = Registry::Get();
  return r.Bind(&Registry::durations, name, &Registry::SetDurationLocked);
}

const IntCell* BindInt(std::string_view name) {
  Registry& r = Registry::Get();
  return r.Bind(&Registry::ints, name, &Registry::SetIntLocked);
}

}  // namespace detail

StringKnob RegisterString(std::string_view name) { return StringKnob(detail::BindString(name)); }
BoolKnob RegisterBool(std::string_view name) { return BoolKnob(detail::BindBool(name)); }
OptBoolKnob RegisterOptBool(std::string_view name) {
  return OptBoolKnob(detail::BindOptBool(name));
}
DurationKnob RegisterDuration(std::string_view name) {
  return DurationKnob(detail::BindDuration(name));
}
IntKnob RegisterInt(std::string_view name) { return IntKnob(detail::BindInt(name)); }

// A concurrent Bind runs either wholly before this, and its cell is updated below, or wholly
// after, and reads the new environment. An empty value drops the note and sets bound number and
// boolean cells back to zero.
void Setenv(std::string_view name, std::string_view value) {
  Registry& r = Registry::Get();
  ErrLine err;
  MutexLock l(r.mu);
  env::Set(name, value);
  // Needed for names without a cell; for the others the setters below note the same text again.
  r.NoteLocked(name, value);
  if (StringCell* c = r.FindLocked(r.strings, name)) r.SetStringLocked(*c, value, err);
  if (BoolCell* c = r.FindLocked(r.bools, name)) r.SetBoolLocked(*c, value, err);
  if (OptBoolCell* c = r.FindLocked(r.optBools, name)) r.SetOptBoolLocked(*c, value, err);
  if (DurationCell* c = r.FindLocked(r.durations, name)) r.SetDurationLocked(*c, value, err);
  // Integer knobs follow too: otherwise LogCurrent would list a value the knob does not hold.
  if (IntCell* c = r.FindLocked(r.ints, name)) r.SetIntLocked(*c, value, err);
}

std::vector<std::string> ChildEnviron() { return env::Environ(IsSecretName); }

// Matches a mark anywhere in the name, ignoring ASCII case: cv_authkey_file matches, and so does
// TOKENIZER, but CV_KEY does not. ChildEnviron hands this test to env::Environ and LogCurrent uses
// it to redact, so a new mark affects both.
bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kMarks[] = {"AUTHKEY", "AUTH_KEY", "SECRET",
                                                "TOKEN",   "PASSWORD", "PRIVATE", "PROXY_AUTH"};
  std::string upper = ToUpperASCII(name);
  for (std::string_view m : kMarks) {
    if (upper.find(m) != std::string::npos) return true;
  }
  return false;
}

void LogCurrent(const Logf& logf) {
  Registry& r = Registry::Get();
  std::vector<std::pair<std::string, std::string>> notes;
  {
    MutexLock l(r.mu);
    notes = r.NotesLocked();
  }
  // Logged after the lock is let go, so a log function may itself read knobs.
  for (const auto& [name, value] : notes) {
    if (IsSecretName(name)) {
      logf("envknob: %s=%q", name, RedactedValue);
    } else {
      logf("envknob: %s=%q", name, value);
    }
  }
}

namespace {

// constinit rules out dynamic initialisation, so constructing these reads no environment; that
// waits for registration.
constinit OptBoolKnob crashOnUnexpected("CV_DEBUG_CRASH_ON_UNEXPECTED");
constinit BoolKnob allowRemoteUpdate("CV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE");

}  // namespace

void Init() {
  // Has to come before the registrations: a cell takes its environment value once, when it is
  // made, and would keep what it found before the load.
  env::Load();
  crashOnUnexpected.Register();
  allowRemoteUpdate.Register();
}

// An explicit true or false wins in either direction; without one the answer depends on the build.
bool CrashOnUnexpected() {
  auto [v, ok] = crashOnUnexpected().Get();
  if (ok) return v;
  return version::IsUnstableBuild();
}

bool AllowsRemoteUpdate() { return allowRemoteUpdate(); }

// The override is looked up on each call, so a later Setenv takes effect at once. An empty
// override counts as unset.
std::string IPCVersion() {
  std::string v = String("CV_DEBUG_FAKE_IPC_VERSION");
  if (!v.empty()) return v;
  return version::Long();
}

bool NoLogsNoSupport() { return Bool("CV_NO_LOGS_NO_SUPPORT"); }

// Goes through Setenv, so the next NoLogsNoSupport call, which reads the environment afresh, sees
// it.
void SetNoLogsNoSupport() { Setenv("CV_NO_LOGS_NO_SUPPORT", "true"); }

// The variable is a negative one: unset or malformed text reads as false, which makes the result
// true.
bool CanSSHD() { return !Bool("CV_DISABLE_SSH_SERVER"); }

bool UseWIPCode() { return Bool("CORVANE_USE_WIP_CODE"); }

std::string SSHPolicyFile() { return String("CV_DEBUG_SSH_POLICY_FILE"); }

bool SSHIgnoreVellnetPolicy() { return Bool("CV_DEBUG_SSH_IGNORE_VELLNET_POLICY"); }

bool VKASkipSignatureCheck() { return Bool("CV_UNSAFE_SKIP_NKS_VERIFICATION"); }

// An exact match, so "RO" gives false.
bool IsCertShareReadOnlyMode() { return String("CV_CERT_SHARE_MODE") == "ro"; }

bool AssumeNetworkUp() { return Bool("CV_ASSUME_NETWORK_UP_FOR_TEST"); }

// A non-empty override is returned as it is, without a check against known systems.
std::string TargetOS() {
  std::string v = String("CV_DEBUG_FAKE_OS");
  if (!v.empty()) return v;
  return "linux";
}

}  // namespace hollin::envknob
