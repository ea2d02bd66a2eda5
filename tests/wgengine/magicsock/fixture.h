// The magic-socket tests' shared pieces: a socket on a fake clock, a log that keeps its lines,
// loopback and failing listeners, node records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"
#include "envknob/envknob.h"
#include "health/health.h"
#include "net/netmon/netmontest/netmontest.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock::testing {

using namespace std::chrono_literals;

// Waits for cond, failing after a generous bound instead of hanging.
template <class F>
bool Eventually(F cond) {
  // The bound runs on the real steady clock, so it holds even when the socket under test uses a
  // fake clock that stands still. cond runs at least once and then repeatedly, so it must tolerate
  // repeats, and the caller must not hold a lock that cond takes.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class Logs {
 public:
  Logf logf() {
    // The sink captures this, so the Logs object must outlive everything that can still log
    // through it.
    return LineLogf([this](std::string_view line) {
      MutexLock l(mu_);
      lines_.emplace_back(line);
      // An empty hold_ means no hold is armed. It needs its own test because find("") matches at
      // position 0 of every line.
      if (hold_.empty() || line.find(hold_) == std::string_view::npos) return;
      // Disarming before the wait makes the hold one-shot: the wait gives up mu_, and other
      // writers with a matching line must pass through.
      hold_.clear();
      held_ = true;
      cv_.Broadcast();
      const auto deadline = std::chrono::steady_clock::now() + holdMax_;
      // The loop absorbs spurious wakeups. While the writer waits, mu_ is free, so Count, Lines
      // and Release still work.
      while (!released_ && cv_.WaitUntil(mu_, deadline)) {
      }
      held_ = false;
      cv_.Broadcast();
    });
  }
  // The next line containing needle keeps its writer inside logf until Release (max at most).
  void HoldNext(std::string needle, Duration max = std::chrono::seconds(30)) {
    MutexLock l(mu_);
    hold_ = std::move(needle);
    holdMax_ = max;
    // Forgets an earlier Release, which would otherwise let the next match straight through. A
    // Release after this call but before the matching line likewise means no wait.
    released_ = false;
  }
  bool Holding() {
    MutexLock l(mu_);
    return held_;
  }
  // Whether a writer is being held now; waits up to 30 s for want.
  bool AwaitHeld(bool want) {
    MutexLock l(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held_ != want) {
      // On timeout the state is read once more, as it may have changed just as the wait ended.
      if (!cv_.WaitUntil(mu_, deadline)) return held_ == want;
    }
    return true;
  }
  void Release() {
    MutexLock l(mu_);
    released_ = true;
    cv_.Broadcast();
  }
  std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }
  int Count(std::string_view needle) {
    MutexLock l(mu_);
    int n = 0;
    // Adds 0 or 1 per line, so a needle occurring twice in one line counts once.
    for (const auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }
  void Clear() {
    MutexLock l(mu_);
    lines_.clear();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> lines_;
  std::string hold_;
  Duration holdMax_{};
  bool held_ = false;
  bool released_ = false;
};

// Sets a knob for the scope, restoring the value it had.
class KnobScope {
 public:
  KnobScope(std::string name, std::string value) : name_(std::move(name)) {
    // Must be read before Setenv, or the destructor would restore the new value. Nested scopes on
    // one knob unwind correctly in reverse order.
    old_ = envknob::Getenv(name_);
    envknob::Setenv(name_, value);
  }
  ~KnobScope() { envknob::Setenv(name_, old_); }

 private:
  std::string name_, old_;
};

// Opens loopback UDP sockets; fails the families named.
class LoopbackListener final : public nettype::PacketListener {
 public:
  explicit LoopbackListener(std::vector<std::string> failing = {}) : failing_(std::move(failing)) {}
  Result<net::PacketConnPtr> ListenPacket(const Context&, std::string_view network,
                                          std::string_view address) override {
    {
      MutexLock l(mu);
      // Recorded before the refusal check, so failed attempts appear too. Network and address are
      // joined without a separator: "udp4" and ":0" give "udp4:0".
      tried.emplace_back(std::string(network) + std::string(address));
      for (const auto& f : failing_) {
        if (f == network) return NewError("test listener refuses " + f);
      }
    }
    // The address is expected to be just ":port", since the loopback host is put in front. Any
    // network but "udp6" gets the IPv4 host.
    const std::string host = network == "udp6" ? "[::1]" : "127.0.0.1";
    auto c = net::ListenPacket(network, host + std::string(address));
    if (!c.ok()) return c.err();
    return net::PacketConnPtr(*c);
  }
  void SetFailing(std::vector<std::string> f) {
    MutexLock l(mu);
    failing_ = std::move(f);
  }
  Mutex mu;
  std::vector<std::string> tried;

 private:
  std::vector<std::string> failing_ HOLLIN_GUARDED_BY(mu);
};

inline key::NodePublic NodeKey(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k[0] = b;
  // The last byte differs from DiscoKey's, so the same b never gives both kinds of key the same
  // bytes.
  k[31] = 1;
  return key::NodePublicFromRaw32(k);
}
inline key::DiscoPublic DiscoKey(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k[0] = b;
  k[31] = 2;
  return key::DiscoPublicFromRaw32(k);
}

inline vellcfg::NodeView Node(int64_t id, uint8_t keyByte, uint8_t discoByte,
                              std::vector<netip::AddrPort> eps = {}, int64_t homeDERP = 0,
                              bool wgOnly = false) {
  auto n = std::make_shared<vellcfg::Node>();
  n->ID = vellcfg::NodeID(id);
  n->Key = NodeKey(keyByte);
  // A discoByte of 0 leaves the node without a disco key.
  if (discoByte != 0) n->DiscoKey = DiscoKey(discoByte);
  if (!eps.empty()) n->Endpoints = std::move(eps);
  n->HomeDERP = vellcfg::DERPRegionID(homeDERP);
  n->IsWireGuardOnly = wgOnly;
  n->Cap = 130;
  n->Addresses = std::vector<netip::Prefix>{
      netip::MustParsePrefix("100.64.0." + std::to_string(id % 250 + 1) + "/32")};
  return vellcfg::NodeView(std::shared_ptr<const vellcfg::Node>(std::move(n)));
}

// A magic socket on its own bus and test monitor. Relay-only unless told otherwise.
class Fixture {
 public:
  struct Config {
    bool relayOnly = true;
    bool fakeClock = true;
    std::shared_ptr<nettype::PacketListener> listener;
    health::Tracker health;
    controlknobs::Knobs* knobs = nullptr;
    usermetric::Registry* userMetrics = nullptr;
    RelayClientFactory relayClient = nullptr;
  };
  Fixture() : Fixture(Config{}) {}
  explicit Fixture(Config cfg)
      : relayOnly_("CV_DEBUG_ALWAYS_USE_DERP", cfg.relayOnly ? "true" : "false") {
    bus = eventbus::New();
    // Monitor and socket get the same clock, so one Advance moves both.
    mon = netmontest::Monitor::New(bus, cfg.fakeClock ? &clock : nullptr);
    Options o;
    o.EventBus = bus;
    o.logf = logs.logf();
    o.NetMon = mon->Get();
    o.Clock = cfg.fakeClock ? static_cast<Clock*>(&clock) : nullptr;
    o.TestPacketListener = cfg.listener;
    o.Health = cfg.health;
    o.NoPortMapper = true;
    o.Knobs = cfg.knobs;
    o.UserMetrics = cfg.userMetrics;
    o.RelayClient = cfg.relayClient;
    auto c = Conn::NewConn(std::move(o));
    if (!c.ok()) {
      // A constructor cannot return the failure, so conn stays null and err holds the reason;
      // tests check conn before using it.
      err = c.err();
      return;
    }
    conn = *c;
  }
  ~Fixture() {
    // Teardown runs against construction: the socket closes before its monitor goes, and the bus
    // both were built on closes last.
    if (conn) (void)conn->Close();
    conn.reset();
    mon.reset();
    bus.Close();
  }

  endpoint* EndpointFor(int64_t id) {
    // The lock covers only the lookup, not later use of the returned pointer. Callers take the
    // endpoint's own mu to touch its state.
    MutexLock l(conn->mu);
    return conn->peers.endpointForNodeID(vellcfg::NodeID(id));
  }

  // Member order matters: the knob is set before the socket is built and restored last, and clock
  // and logs outlive the conn that points to them.
  KnobScope relayOnly_;
  FakeClock clock;
  Logs logs;
  eventbus::Bus bus;
  std::unique_ptr<netmontest::Monitor> mon;
  std::shared_ptr<Conn> conn;
  Error err;
};

}  // namespace hollin::magicsock::testing
