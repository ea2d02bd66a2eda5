/*
 * Runs a real network monitor on input that the test controls. New hands it two callbacks that
 * share one block of state: the watcher blocks on a hint channel, and the state getter returns the
 * stored snapshot and counts the call. A test stores a snapshot first and hints second, so the
 * monitor wakes to the new value.
 */
#include "net/netmon/netmontest/netmontest.h"

#include "base/chan.h"

namespace hollin::netmontest {

// Held by shared_ptr from the handle and from both callbacks, so it outlives whichever of them
// goes first.
struct Monitor::Shared {
  Mutex mu;
  netmon::StatePtr state HOLLIN_GUARDED_BY(mu) = std::make_shared<netmon::State>();
  int snapshots HOLLIN_GUARDED_BY(mu) = 0;
  Chan<bool> hints = Chan<bool>::Unbounded();
};

namespace {
class ChanMon final : public netmon::OSMon {
 public:
  explicit ChanMon(Chan<bool> c) : c_(std::move(c)) {}
  Error Close() override {
    // Closing the channel is what ends a blocked Receive, which then returns the stopped error.
    if (closed_.Close()) c_.Close();
    return {};
  }
  Result<netmon::Message> Receive() override {
    auto v = c_.Recv();
    if (!v) return NewError("stopped");
    return netmon::Message{};
  }

 private:
  Chan<bool> c_;
  Signal closed_;
};
}  // namespace

std::unique_ptr<Monitor> Monitor::New(const eventbus::Bus& bus, Clock* clock, Logf logf) {
  std::unique_ptr<Monitor> t(new Monitor());
  t->sh_ = std::make_shared<Shared>();
  netmon::Options o;
  o.clock = clock;
  auto sh = t->sh_;
  o.NewOSMon = [sh](const eventbus::Bus&, const Logf&, netmon::Monitor*) -> Result<std::unique_ptr<netmon::OSMon>> {
    return std::unique_ptr<netmon::OSMon>(new ChanMon(sh->hints));
  };
  o.GetState = [sh](std::string_view) -> Result<netmon::StatePtr> {
    MutexLock l(sh->mu);
    sh->snapshots++;
    return sh->state;
  };
  auto m = netmon::Monitor::New(bus, std::move(logf), std::move(o));
  if (!m) Fatal("netmontest: " + m.err().Message());
  t->m_ = std::move(*m);
  t->m_->Start();
  return t;
}

Monitor::~Monitor() {
  if (m_) (void)m_->Close();
}

void Monitor::SetState(netmon::State s) {
  MutexLock l(sh_->mu);
  // Swaps in a new object instead of editing the old one, so snapshots already handed to the
  // monitor don't change.
  sh_->state = std::make_shared<const netmon::State>(std::move(s));
}

void Monitor::Hint() { sh_->hints.Send(true); }

int Monitor::Snapshots() {
  MutexLock l(sh_->mu);
  return sh_->snapshots;
}

netmon::State StateWith(const std::string& ifName, std::vector<netip::Prefix> prefixes,
                        std::string defaultRoute) {
  netmon::State s;
  netmon::Interface i;
  i.Rec = netmon::InterfaceRecord{1, 1500, ifName, {}, netmon::FlagUp | netmon::FlagRunning, {}};
  // AltAddrs takes precedence over the record's SysAddrs, which stay empty here.
  i.AltAddrs = prefixes;
  s.Interface[ifName] = i;
  s.InterfaceIPs[ifName] = prefixes;
  for (const auto& p : prefixes) {
    s.HaveV4 = s.HaveV4 || netmon::IsUsableV4(p.Addr());
    s.HaveV6 = s.HaveV6 || netmon::IsUsableV6(p.Addr());
  }
  s.DefaultRouteInterface = std::move(defaultRoute);
  return s;
}

netmon::State Up() {
  return StateWith("eth0", {netip::MustParsePrefix("192.0.2.10/24")}, "eth0");
}

std::unique_ptr<netmon::Monitor> Static(netmon::State state) {
  return netmon::Monitor::NewStatic(std::make_shared<const netmon::State>(std::move(state)));
}

}  // namespace hollin::netmontest
