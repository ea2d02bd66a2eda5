// Knobs: environment variables that tune or debug the node, read through one process-wide
// registry.
//
// The registry holds every knob's value. It reads the process environment once, when the library
// loads (base/environ.h keeps that snapshot), and never writes it: Setenv changes the registry's
// value only, which every reader in the process sees and a child process inherits through
// ChildEnviron.
//
// A component reads a knob in one of two ways:
//   - registered: the value is read once, when the knob is first registered (at library load),
//     into a cell that lives for the process; the component reads the cell through a getter, and
//     only Setenv changes it afterwards. A getter is one atomic load: no lock, no lookup, so it
//     may sit on a packet path.
//   - on demand: String, Bool, LookupInt and the rest look the value up at every call.
//
// Declaring a registered knob. A handle can be a namespace-scope constant, constant-initialised
// (so no static-initialisation order is involved), and registered by the package's load-time
// initialisation; a handle read before that registers itself on first use:
//
//   constinit envknob::BoolKnob debugDerp("CV_DEBUG_DERP");
//   void magicsock::Init() { debugDerp.Register(); }
//   ...
//   if (debugDerp()) logf("derp: ...");
//
// or, anywhere, from a call: `static const auto k = envknob::RegisterBool("CV_DEBUG_DERP");`.
//
// Malformed values never stop the process: one error line goes to the standard log (stdlog) and
// the knob reads as if the variable were empty. Nothing in the process calls setenv or getenv:
// code that needs a variable that is no knob (proxy variables, CI detection) uses Getenv.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/sync.h"
#include "base/time.h"
#include "types/opt/opt.h"

namespace hollin::envknob {

// ---- on-demand lookups ----

// The variable now. A non-empty value is noted; an empty one removes the name's note.
std::string String(std::string_view name);
// The variable as a boolean (1 t T TRUE true True / 0 f F FALSE false False); empty or malformed
// gives false. A parsed value is noted as "true" or "false".
bool Bool(std::string_view name);
// As Bool, but empty (or malformed) gives true.
bool BoolDefaultTrue(std::string_view name);
// (value, set); empty or malformed gives (false, false). Notes nothing.
std::pair<bool, bool> LookupBool(std::string_view name);
// A signed decimal integer: (value, set); empty or malformed gives (0, false). Notes the text.
std::pair<int64_t, bool> LookupInt(std::string_view name);
// An unsigned integer in base (0: the prefix decides) that fits bitSize bits.
std::pair<uint64_t, bool> LookupUintSized(std::string_view name, int base, int bitSize);

// The variable's value in the registry, empty when unset; noted nowhere. For names that are no
// knob, and for code that must see a value as set rather than as a knob parses it.
std::string Getenv(std::string_view name);
// The value the process environment held for name when the library loaded, ignoring Setenv.
std::string InitialValue(std::string_view name);

// ---- registered knobs ----

namespace detail {

struct StringCell {
  explicit StringCell(std::string n) : name(std::move(n)) {}
  const std::string name;
  AtomicCell<std::string> value{std::make_shared<const std::string>()};
};
struct BoolCell {
  explicit BoolCell(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<bool> value{false};
};
struct OptBoolCell {
  explicit OptBoolCell(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<int8_t> value{0};  // 0 unset, 1 true, -1 false
};
struct DurationCell {
  explicit DurationCell(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<int64_t> value{0};  // nanoseconds
};
struct IntCell {
  explicit IntCell(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<int64_t> value{0};
};

// The cell of name, created (and the variable read) on the name's first registration.
const StringCell* BindString(std::string_view name);
const BoolCell* BindBool(std::string_view name);
const OptBoolCell* BindOptBool(std::string_view name);
const DurationCell* BindDuration(std::string_view name);
const IntCell* BindInt(std::string_view name);

// A getter: the name of a knob and, once registered, its cell.
template <class Cell, const Cell* (*Bind)(std::string_view)>
class Handle {
 public:
  // name must outlive the handle until it is registered (a literal, for a constinit handle).
  constexpr explicit Handle(std::string_view name) : name_(name) {}
  explicit Handle(const Cell* cell) : name_(cell->name), cell_(cell) {}
  Handle(const Handle& o) : name_(o.name_), cell_(o.cell_.load(std::memory_order_acquire)) {}
  Handle& operator=(const Handle& o) {
    name_ = o.name_;
    cell_.store(o.cell_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }

  // Registers the knob now (reading the variable when no one registered the name before).
  void Register() const { cell(); }
  std::string_view name() const { return name_; }

 protected:
  const Cell& cell() const {
    const Cell* c = cell_.load(std::memory_order_acquire);
    if (c == nullptr) [[unlikely]] {
      c = Bind(name_);
      cell_.store(c, std::memory_order_release);
    }
    return *c;
  }

 private:
  std::string_view name_;
  mutable std::atomic<const Cell*> cell_{nullptr};
};

}  // namespace detail

class StringKnob : public detail::Handle<detail::StringCell, &detail::BindString> {
 public:
  using Handle::Handle;
  std::string operator()() const { return *cell().value.Read(); }
};

class BoolKnob : public detail::Handle<detail::BoolCell, &detail::BindBool> {
 public:
  using Handle::Handle;
  bool operator()() const { return cell().value.load(std::memory_order_acquire); }
};

// Unset, "true" or "false".
class OptBoolKnob : public detail::Handle<detail::OptBoolCell, &detail::BindOptBool> {
 public:
  using Handle::Handle;
  opt::Bool operator()() const {
    int8_t v = cell().value.load(std::memory_order_acquire);
    return v == 0 ? opt::Bool() : opt::NewBool(v > 0);
  }
};

class DurationKnob : public detail::Handle<detail::DurationCell, &detail::BindDuration> {
 public:
  using Handle::Handle;
  Duration operator()() const { return Duration(cell().value.load(std::memory_order_acquire)); }
};

class IntKnob : public detail::Handle<detail::IntCell, &detail::BindInt> {
 public:
  using Handle::Handle;
  int64_t operator()() const { return cell().value.load(std::memory_order_acquire); }
};

// Each registers name (reading the variable on the name's first registration of that kind; a
// later registration shares the cell) and returns its getter.
StringKnob RegisterString(std::string_view name);
BoolKnob RegisterBool(std::string_view name);
OptBoolKnob RegisterOptBool(std::string_view name);
DurationKnob RegisterDuration(std::string_view name);
IntKnob RegisterInt(std::string_view name);

// ---- changing and listing ----

// Sets the registry's value of name and every registered cell of that name, so knobs that were
// registered at load see the value at once. The process environment is not written. Also the
// override tests use for a variable.
void Setenv(std::string_view name, std::string_view value);

// The environment for a child process: every variable as the registry holds it ("NAME=value", in
// byte order of the names), without the secret ones (IsSecretName).
std::vector<std::string> ChildEnviron();

// Writes "envknob: NAME=\"value\"" for every noted knob, in byte order of the names. Knobs whose
// names mark a secret (AUTHKEY, AUTH_KEY, SECRET, TOKEN, PASSWORD, PRIVATE) show a redacted value.
// logf is called without the registry's lock held.
void LogCurrent(const Logf& logf);

// The value LogCurrent shows for a secret knob.
inline constexpr std::string_view RedactedValue = "[REDACTED]";
// Whether LogCurrent redacts the knob name's value.
bool IsSecretName(std::string_view name);

// Registers the registry's own knobs. The library's load-time initialisation calls it before any
// package registers its knobs; calling it again does nothing.
void Init();

// ---- knobs of the registry itself ----

// CV_DEBUG_CRASH_ON_UNEXPECTED (registered): "true" or "false" as given, else whether this is an
// unstable build.
bool CrashOnUnexpected();
// CV_ALLOW_ADMIN_CONSOLE_REMOTE_UPDATE (registered).
bool AllowsRemoteUpdate();
// CV_DEBUG_FAKE_IPC_VERSION when set, else the long version.
std::string IPCVersion();
// CV_NO_LOGS_NO_SUPPORT.
bool NoLogsNoSupport();
// Sets CV_NO_LOGS_NO_SUPPORT to "true".
void SetNoLogsNoSupport();
// Not CV_DISABLE_SSH_SERVER.
bool CanSSHD();
// CORVANE_USE_WIP_CODE.
bool UseWIPCode();
// CV_DEBUG_SSH_POLICY_FILE.
std::string SSHPolicyFile();
// CV_DEBUG_SSH_IGNORE_VELLNET_POLICY.
bool SSHIgnoreVellnetPolicy();
// CV_UNSAFE_SKIP_NKS_VERIFICATION.
bool VKASkipSignatureCheck();
// CV_CERT_SHARE_MODE is "ro".
bool IsCertShareReadOnlyMode();
// CV_ASSUME_NETWORK_UP_FOR_TEST.
bool AssumeNetworkUp();
// CV_DEBUG_FAKE_OS when set, else "linux".
std::string TargetOS();

}  // namespace hollin::envknob
