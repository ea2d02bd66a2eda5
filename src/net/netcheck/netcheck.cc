/*
 * Builds a network report by racing STUN probes against each other and, when no STUN reply has
 * come, measuring regions over HTTPS and ICMP. GetReport publishes a shared reportState as
 * curState_, starts the planned probes and waits. Replies come in on the caller's thread through
 * ReceiveSTUNPacket, which matches the transaction ID to a callback that ends in addNodeLatency.
 * The client's mu_ guards curState_ and the history, while the state's own mu guards the report
 * under construction; the two are taken one after the other, not nested. A copy of the finished
 * report goes to the history, the log and the caller.
 */
#include "net/netcheck/netcheck.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/chan.h"
#include "base/net/sock.h"
#include "base/select.h"
#include "base/task.h"
#include "net/netns/netns.h"
#include "net/ping/ping.h"
#include "net/portmapper/portmapper.h"
#include "net/stun/stun.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::netcheck {
namespace {

using namespace std::chrono_literals;

constexpr Duration kOverallReportTimeout = 5s;
// Shorter than the overall limit, so a report that gets no STUN answer still has up to 2 s for the
// fallback.
constexpr Duration kSTUNProbeTimeout = 3s;
constexpr Duration kFullReportInterval = 300s;
constexpr Duration kICMPProbeTimeout = 1s;
constexpr Duration kHTTPSProbeTimeout = 5s;

// M() fills this by position, so the order of the fields must match the order of its initializers.
struct Metrics {
  clientmetric::Metric *report, *reportFull, *reportError, *sendIPv4, *sendIPv6, *recvIPv4, *recvIPv6,
      *httpsMeasure;
};
const Metrics& M() {
  static const Metrics m = [] {
    auto c = [](const char* n) { return clientmetric::NewCounter(n); };
    return Metrics{c("netcheck_report"), c("netcheck_report_full"), c("netcheck_report_error"),
                   c("netcheck_stun_send_ipv4"), c("netcheck_stun_send_ipv6"), c("netcheck_stun_recv_ipv4"),
                   c("netcheck_stun_recv_ipv6"), c("netcheck_https_measure")};
  }();
  return m;
}

// Keeps the minimum per region: samples of 30, 20 and 25 ms leave 20 ms.
void Lower(RegionLatency& m, int region, Duration d) {
  auto [it, inserted] = m.emplace(region, d);
  if (!inserted && d < it->second) it->second = d;
}

// Scans the regions in map order and returns the first node with that name, as a pointer into the
// map, or null.
const vellcfg::DERPNode* FindNode(const vellcfg::DERPMap& dm, const std::string& name) {
  if (!dm.Regions) return nullptr;
  for (const auto& [id, r] : *dm.Regions) {
    if (!r || !r->Nodes) continue;
    for (const auto& n : *r->Nodes) {
      if (n && n->Name == name) return &*n;
    }
  }
  return nullptr;
}

// Returns 0 for a plain false, which the caller takes as "print nothing". With UPnP true, PMP
// false and PCP unset, the three calls give "U_".
char ConciseOptBool(const opt::Bool& b, char trueMark) {
  if (b.empty()) return '_';
  auto [v, ok] = b.Get();
  if (!ok) return 'x';
  return v ? trueMark : 0;
}

}  // namespace

// Shared by GetReport, its tasks and the reply callbacks. The map is borrowed from GetReport's
// caller, and node pointers taken from it are kept in the callbacks.
struct Client::reportState {
  const vellcfg::DERPMap* dm = nullptr;
  Time start;
  GetReportOpts opts;
  bool incremental = false;
  // Room for one value lets a timer signal without blocking, even when nobody is receiving any
  // more.
  Chan<bool> stopProbeCh{1};
  Mutex mu;
  Report report HOLLIN_GUARDED_BY(mu);
  // Requests awaiting a reply. An entry is removed by the first reply that matches it, so a
  // repeated reply finds nothing.
  std::map<stun::TxID, std::function<void(netip::AddrPort)>> inFlight HOLLIN_GUARDED_BY(mu);
  netip::AddrPort gotEP4 HOLLIN_GUARDED_BY(mu);
  std::vector<Timer> timers HOLLIN_GUARDED_BY(mu);
};

void Client::vlogf(const char* fmt, auto&&... args) const {
  if (Verbose) logf()(fmt, args...);
}

// How many regions with a latency arm the early stop. The verbose value of 100 means that smaller
// maps never stop early.
int Client::enoughRegions() const {
  if (testEnoughRegions > 0) return testEnoughRegions;
  return Verbose ? 100 : 3;
}

void Client::SetForcePreferredDERP(int region) {
  MutexLock l(mu_);
  hist_.ForcePreferredDERP = region;
}

RegionLatency Client::RecentRegionLatency() {
  MutexLock l(mu_);
  return hist_.RecentRegionLatency();
}

Result<std::shared_ptr<const Report>> Client::GetReport(const Context& parent, const vellcfg::DERPMap* dm,
                                                        const GetReportOpts* optsIn) {
  GetReportOpts opts = optsIn ? *optsIn : GetReportOpts{};
  // This check comes before the counters, so contradictory options count neither as a report nor
  // as an error.
  if (opts.OnlySTUN && opts.OnlyTCP443) {
    return NewError("netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  }
  M().report->Add(1);
  auto fail = [](Error e) -> Result<std::shared_ptr<const Report>> {
    M().reportError->Add(1);
    return e;
  };
  if (!dm) return fail(NewError("netcheck: GetReport: DERP map is nil"));
  if (!NetMon) return fail(NewError("netcheck: GetReport: Client.NetMon is nil"));
  Clock* clk = clock();
  CancelContext rc = WithTimeout(parent, kOverallReportTimeout, clk);
  const Context& ctx = rc.ctx;

  auto rs = std::make_shared<reportState>();
  std::shared_ptr<const Report> last;
  int prevHome = 0;
  {
    MutexLock l(mu_);
    // A non-null curState_ marks a report in progress. A second caller is turned away at once
    // instead of being queued.
    if (curState_) {
      rc.cancel();
      return fail(NewError("invalid concurrent call to GetReport"));
    }
    rs->start = clk->Now();
    rs->dm = dm;
    rs->opts = opts;
    curState_ = rs;
    last = hist_.last;
    // Read before a full report drops last below, because the planner is given the previous home
    // region in either case.
    if (last) prevHome = last->PreferredDERP;
    // A report is full on request, the first time, when the last full one is more than 300 s old,
    // or when the last report had no UDP behind a captive portal. At exactly 300 s it is still
    // incremental.
    bool full = nextFull_ || lastFull_.IsZero() || clk->Now().Sub(lastFull_) > kFullReportInterval ||
                (last && !last->UDP && last->CaptivePortal.EqualBool(true));
    if (full) {
      nextFull_ = false;
      lastFull_ = rs->start;
      M().reportFull->Add(1);
      last = nullptr;
    }
    rs->incremental = last != nullptr;
  }
  // Declared only after the concurrency check, so a rejected call does not clear the running
  // report's state. It is also declared before join: destructors run in reverse order, so the
  // tasks have ended before curState_ is reset.
  struct Clear {
    Client* c;
    ~Clear() {
      MutexLock l(c->mu_);
      c->curState_.reset();
    }
  } clear{this};

  netmon::StatePtr ifState = NetMon->InterfaceState();
  {
    // Binding the IPv6 loopback tests the operating system's support alone, whether or not the
    // network carries IPv6. Port 0 lets the system choose a free port.
    auto c = netns::Listener(logf(), NetMon).ListenPacket(ctx, "udp6", "[::1]:0");
    if (c.ok()) {
      MutexLock l(rs->mu);
      rs->report.OSHasIPv6 = true;
      (void)(*c)->Close();
    }
  }

  WaitGroup wg;  // every task of the report; joined before returning
  // Covers every way out of the function. It cancels before it waits, since set tasks with no
  // answer sleep until their context ends.
  struct Join {
    WaitGroup& wg;
    CancelFunc cancel;
    ~Join() {
      cancel();
      wg.Wait();
    }
  } join{wg, rc.cancel};

  Signal portMapDone;
  if (SkipExternalNetwork || !PortMapper) {
    portMapDone.Close();
  } else {
    {
      MutexLock l(rs->mu);
      // Setting false up front makes the three values non-empty, so the report counts as checked
      // even if the probe fails.
      rs->report.UPnP.Set(false);
      rs->report.PMP.Set(false);
      rs->report.PCP.Set(false);
    }
    // Runs under a background context, so cancelling the report does not interrupt it. The signal
    // is closed on the error path too, because GetReport waits for it without a deadline.
    wg.Go("netcheck-portmap", [this, rs, portMapDone]() mutable {
      auto [res, err] = PortMapper->Probe(Background());
      if (err) {
        if (err != portmapper::ErrGatewayUnsupported()) logf()("probePortMapServices: %v", err);
      } else {
        MutexLock l(rs->mu);
        rs->report.UPnP.Set(res.UPnP);
        rs->report.PMP.Set(res.PMP);
        rs->report.PCP.Set(res.PCP);
      }
      portMapDone.Close();
    });
  }

  probePlan plan;
  // With OnlyTCP443 the plan stays empty, allSetsDone closes at once, and UDP stays false, which
  // leads to the HTTPS measurement below.
  if (!opts.OnlyTCP443) plan = makeProbePlan(*dm, ifState.get(), last.get(), prevHome);

  // The STUN wait's limit is armed before any probe runs.
  Timer stunWait = clk->NewTimer(kSTUNProbeTimeout);
  Signal allSetsDone;
  auto setsLeft = std::make_shared<std::atomic<int>>(int(plan.size()));
  if (plan.empty()) allSetsDone.Close();
  // Each set has its own context, a child of the report's. The first reply in a set cancels it,
  // which drops the retries still waiting for their delay.
  for (auto& [name, probes] : plan) {
    CancelContext sc = WithCancel(ctx);
    wg.Go("netcheck-set", [this, &wg, rs, sc, probes = probes, setsLeft, allSetsDone]() mutable {
      for (const probe& p : probes) {
        // Added from inside a task that wg already counts, so the count cannot touch zero before
        // the probes are included.
        wg.Go("netcheck-probe", [this, rs, sc, p] { runProbe(rs, sc.ctx, sc.cancel, p); });
      }
      // The set ends by cancellation, not when its probes return, because a probe returns right
      // after sending and its reply arrives later.
      sc.ctx.Done().Wait();
      // fetch_sub returns the value before the decrement: three sets see 3, 2 and 1, and the one
      // that sees 1 is the last.
      if (setsLeft->fetch_sub(1) == 1) allSetsDone.Close();
    });
  }

  // The first of four events ends the wait: enough regions plus their grace time, every set
  // cancelled, the report's context done, or the 3 s limit.
  Select({
      OnRecv(rs->stopProbeCh, [&] { vlogf("saw enough regions; not waiting for rest"); }),
      OnSignal(allSetsDone),
      OnDone(ctx),
      OnRecv(stunWait.C()),
  });
  stunWait.Stop();

  portMapDone.Wait();
  vlogf("portMap done");
  {
    // These timers only serve to wake the wait above, so they are stopped once it is over.
    MutexLock l(rs->mu);
    for (Timer& t : rs->timers) t.Stop();
  }

  bool udp;
  {
    MutexLock l(rs->mu);
    udp = rs->report.UDP;
  }
  // A single STUN reply from any region rules the fallback out; it is meant for a network where
  // UDP brought nothing back.
  if (!udp && !ctx.Err() && !opts.OnlySTUN) {
    std::vector<const vellcfg::DERPRegion*> need;
    {
      MutexLock l(rs->mu);
      if (dm->Regions) {
        for (const auto& [id, r] : *dm->Regions) {
          if (!r || r->Avoid || r->NoMeasureNoHome) continue;
          // A late STUN reply can slip in after udp was read above; its region already has a
          // latency and needs no other measurement.
          if (rs->report.RegionLatency.count(int(r->RegionID.Int()))) continue;
          // HTTPS needs a relay server to answer, so a region whose nodes are all STUN-only is
          // left out.
          bool relay = false;
          if (r->Nodes) {
            for (const auto& n : *r->Nodes) relay = relay || (n && !n->STUNOnly);
          }
          if (relay) need.push_back(&*r);
        }
      }
    }
    if (!need.empty()) {
      // These tasks hold references to need, which lives only in this block, so they are joined
      // here and not with wg at the end.
      WaitGroup fb;
      if (!opts.OnlyTCP443) fb.Go("netcheck-icmp", [this, &ctx, rs, &need] { measureAllICMPLatency(ctx, rs, need); });
      logf()("netcheck: UDP is blocked, trying HTTPS");
      for (const vellcfg::DERPRegion* reg : need) {
        fb.Go("netcheck-https", [this, &ctx, rs, reg] {
          M().httpsMeasure->Add(1);
          // Nested in the report's context, so the earlier deadline wins: after a full 3 s STUN
          // wait, at most 2 s remain.
          CancelContext hc = WithTimeout(ctx, kHTTPSProbeTimeout, clock());
          HTTPSLatency h = MeasureHTTPSLatency ? MeasureHTTPSLatency(hc.ctx, *reg) : measureHTTPSLatency(hc.ctx, *reg);
          hc.cancel();
          if (h.err) {
            vlogf("[v1] netcheck: measuring HTTPS latency of %v (%d): %v", reg->RegionCode, reg->RegionID.Int(),
                  h.err);
            return;
          }
          MutexLock l(rs->mu);
          // ICMP may record the same region concurrently; the lower of the two latencies stays.
          Lower(rs->report.RegionLatency, int(reg->RegionID.Int()), h.latency);
          // Unmapping first makes an IPv4-mapped IPv6 address count as IPv4.
          if (h.ip.Unmap().Is4()) {
            rs->report.IPv4 = true;
          } else if (h.ip.Is6()) {
            rs->report.IPv6 = true;
          }
        });
      }
      fb.Wait();
    }
  }

  // Copied under the lock because late STUN replies can still write to the shared report. Later
  // steps work on the copy.
  auto out = std::make_shared<Report>();
  {
    MutexLock l(rs->mu);
    *out = rs->report.Clone();
  }
  int force;
  {
    MutexLock l(mu_);
    hist_.addReportHistoryAndSetPreferredDERP(rs->start, out, dm, clk->Now(), opts.GetLastDERPActivity);
    force = hist_.ForcePreferredDERP;
  }
  logConciseReport(*out, *dm, force);
  return std::shared_ptr<const Report>(out);
}

// Sends one STUN request and returns without waiting for the reply. The callback it registers
// records the latency and cancels the set.
void Client::runProbe(const std::shared_ptr<reportState>& rs, const Context& setCtx, const CancelFunc& cancelSet,
                      const probe& p) {
  const vellcfg::DERPNode* node = FindNode(*rs->dm, p.node);
  if (!node) {
    logf()("netcheck.runProbe: named node %q not found", p.node);
    return;
  }
  // The sleep is tied to the set's context, so a retry whose set was answered during the delay
  // sends nothing.
  if (p.delay > Duration(0) && clock()->Sleep(p.delay, setCtx)) return;
  int region = int(node->RegionID.Int());
  {
    MutexLock l(rs->mu);
    // A probe is still useful if its region has no latency, if it is IPv6 and no region has an
    // IPv6 latency, or if it is IPv4 and the mapping question is open, which takes two IPv4
    // replies. Otherwise the whole set is cancelled, since its other probes ask the same region
    // over the same family.
    bool help = !rs->report.RegionLatency.count(region) ||
                (p.proto == probeProto::IPv6 && rs->report.RegionV6Latency.empty()) ||
                (p.proto == probeProto::IPv4 && rs->report.MappingVariesByDestIP.empty());
    if (!help) {
      cancelSet();
      return;
    }
  }
  std::optional<netip::AddrPort> addr = nodeAddrPort(setCtx, *node, p.proto);
  if (!addr) {
    logf()("netcheck.runProbe: named node %q has no %v address", p.node, String(p.proto));
    return;
  }
  stun::TxID tx = stun::NewTxID();
  auto req = stun::Request(tx);
  // Taken after the address lookup, so DNS time does not count as latency.
  Time sent = clock()->Now();
  {
    MutexLock l(rs->mu);
    // The state holds its callbacks, so they hold it only weakly.
    std::weak_ptr<reportState> weak = rs;
    // Registered before the send, because the reply can arrive before SendPacket returns and would
    // otherwise find no entry.
    rs->inFlight[tx] = [this, weak, node, sent, cancelSet](netip::AddrPort mapped) {
      if (std::shared_ptr<reportState> st = weak.lock()) addNodeLatency(st, *node, mapped, clock()->Now().Sub(sent));
      cancelSet();
    };
  }
  if (!SendPacket) {
    MutexLock l(rs->mu);
    rs->report.IPv4CanSend = false;
    rs->report.IPv6CanSend = false;
    return;
  }
  (p.proto == probeProto::IPv4 ? M().sendIPv4 : M().sendIPv6)->Add(1);
  Result<size_t> n = SendPacket(req, *addr);
  // A send refused with EPERM still marks the family as able to send; a short write or another
  // error leaves the flag alone.
  bool ok = (n.ok() && *n == req.size()) || (!n.ok() && Is(n.err(), ErrnoErr(EPERM)));
  if (ok) {
    MutexLock l(rs->mu);
    (p.proto == probeProto::IPv4 ? rs->report.IPv4CanSend : rs->report.IPv6CanSend) = true;
    vlogf("sent to %v", *addr);
  }
}

// Records one reply: the region's latency, the public address the server saw, and whether IPv4
// mappings agree across replies.
void Client::addNodeLatency(const std::shared_ptr<reportState>& rs, const vellcfg::DERPNode& node,
                            netip::AddrPort mapped, Duration d) {
  MutexLock l(rs->mu);
  Report& r = rs->report;
  int region = int(node.RegionID.Int());
  r.UDP = true;
  Lower(r.RegionLatency, region, d);
  // On reaching the threshold, slower regions get a grace time. With 10, 20 and 40 ms measured, a
  // full report waits 80 ms more and an incremental one 40 ms. Another reply at the same count
  // arms another timer, and the channel drops the surplus signal.
  if (int(r.RegionLatency.size()) == enoughRegions()) {
    Duration max{0};
    for (const auto& [id, lat] : r.RegionLatency) max = std::max(max, lat);
    if (!rs->incremental) max *= 2;
    // The timer captures the channel and not the state, because the state itself holds the timer.
    Chan<bool> stop = rs->stopProbeCh;
    rs->timers.push_back(clock()->AfterFunc(max, [stop] { (void)stop.TrySend(true); }));
  }
  if (mapped.Addr().Is6()) {
    r.IPv6CanSend = true;
    r.IPv6 = true;
    Lower(r.RegionV6Latency, region, d);
    // Holds the latest IPv6 mapping, while GlobalV4 below keeps the first one.
    r.GlobalV6 = mapped;
    r.GlobalV6Counters[mapped]++;
  } else if (mapped.Addr().Is4()) {
    r.IPv4CanSend = true;
    r.IPv4 = true;
    Lower(r.RegionV4Latency, region, d);
    r.GlobalV4Counters[mapped]++;
    // The first IPv4 mapping is only remembered, as one reply proves nothing. An equal second one
    // sets false, and a different address or port sets true, which later equal replies do not
    // undo.
    if (!rs->gotEP4.IsValid()) {
      rs->gotEP4 = mapped;
      r.GlobalV4 = mapped;
    } else if (mapped != rs->gotEP4) {
      r.MappingVariesByDestIP.Set(true);
    } else if (r.MappingVariesByDestIP.empty()) {
      r.MappingVariesByDestIP.Set(false);
    }
  }
}

// Tries the test address, then the node's address text, then the resolver. It returns nothing if
// the port is out of range or no address of the wanted family is found.
std::optional<netip::AddrPort> Client::nodeAddrPort(const Context& ctx, const vellcfg::DERPNode& n,
                                                    probeProto proto) {
  // 3478 is the standard STUN port. A negative port gives the node no address at all.
  int64_t port = n.STUNPort == 0 ? 3478 : n.STUNPort;
  if (port < 0 || port > 65535) return std::nullopt;
  bool want4 = proto == probeProto::IPv4;
  auto fits = [want4](netip::Addr a) { return want4 ? a.Is4() : a.Is6(); };
  if (!n.STUNTestIP.empty()) {
    Result<netip::Addr> a = netip::ParseAddr(n.STUNTestIP);
    if (a.ok() && fits(a->Unmap().Is4() ? a->Unmap() : *a)) return netip::AddrPortFrom(*a, uint16_t(port));
  }
  const std::string& text = want4 ? n.IPv4 : n.IPv6;
  if (!text.empty()) {
    Result<netip::Addr> a = netip::ParseAddr(text);
    // A text that is present but unusable ends the search without DNS, so an entry such as "none"
    // switches the family off.
    if (!a.ok() || !fits(*a)) return std::nullopt;
    return netip::AddrPortFrom(*a, uint16_t(port));
  }
  Result<std::vector<netip::Addr>> addrs =
      LookupIP ? LookupIP(ctx, n.HostName) : Result<std::vector<netip::Addr>>(NewError("no resolver"));
  if (!addrs.ok()) {
    logf()("netcheck: DNS lookup error for %q (node %q region %v): %v", n.HostName, n.Name, n.RegionID.Int(),
           addrs.err());
    return std::nullopt;
  }
  for (const netip::Addr& a : *addrs) {
    if (fits(a.Unmap().Is4() ? a.Unmap() : a)) return netip::AddrPortFrom(a.Unmap().Is4() ? a.Unmap() : a, uint16_t(port));
  }
  return std::nullopt;
}

void Client::ReceiveSTUNPacket(std::span<const uint8_t> pkt, netip::AddrPort src) {
  vlogf("received STUN packet from %s", src);
  (src.Addr().Unmap().Is4() ? M().recvIPv4 : M().recvIPv6)->Add(1);
  // The copy keeps the state alive while the packet is handled, even if the report ends meanwhile.
  // Between reports there is no state and the packet is dropped.
  std::shared_ptr<reportState> rs;
  {
    MutexLock l(mu_);
    rs = curState_;
  }
  if (!rs) return;
  stun::Response r = stun::ParseResponse(pkt);
  if (r.err) {
    if (!stun::ParseBindingRequest(pkt).err) return;  // one of our own requests, come back
    logf()("netcheck: received unexpected STUN message response from %v: %v", src, r.err);
    return;
  }
  std::function<void(netip::AddrPort)> cb;
  {
    MutexLock l(rs->mu);
    auto it = rs->inFlight.find(r.tx);
    if (it == rs->inFlight.end()) return;
    // Moved out so that it can run after the lock is released; addNodeLatency takes the same mutex
    // and would otherwise block on it.
    cb = std::move(it->second);
    rs->inFlight.erase(it);
  }
  cb(r.addr);
}

// Pings one node per region in parallel through a shared pinger, all within 1 s. Regions that fail
// are logged in verbose mode or skipped, and the others still count.
void Client::measureAllICMPLatency(const Context& parent, const std::shared_ptr<reportState>& rs,
                                   const std::vector<const vellcfg::DERPRegion*>& regions) {
  CancelContext ic = WithTimeout(parent, kICMPProbeTimeout, clock());
  std::shared_ptr<nettype::PacketListenerWithNetIP> lp =
      ICMPListener ? ICMPListener : ping::NewICMPListener(netns::Listener(logf(), NetMon));
  std::unique_ptr<ping::Pinger> p = ping::Pinger::New(ic.ctx, logf(), lp);
  logf()("UDP is blocked, trying ICMP");
  WaitGroup wg;
  for (const vellcfg::DERPRegion* reg : regions) {
    wg.Go("netcheck-icmp-region", [this, &ic, &p, rs, reg] {
      // The first non-null node stands for the region; no other node is tried if it fails.
      const vellcfg::DERPNode* node = nullptr;
      if (reg->Nodes) {
        for (const auto& n : *reg->Nodes) {
          if (n) {
            node = &*n;
            break;
          }
        }
      }
      Error err;
      Duration d{0};
      if (!node) {
        err = Errorf("no nodes for region %d (%v)", reg->RegionID.Int(), reg->RegionCode);
      } else if (node->STUNPort < 0) {
        return;
      } else if (std::optional<netip::AddrPort> a = nodeAddrPort(ic.ctx, *node, probeProto::IPv4); !a) {
        err = Errorf("no address for node %v (v4-for-icmp)", node->Name);
      } else {
        Result<Duration> r = p->Send(ic.ctx, a->Addr().String(), AsBytes(node->Name));
        if (!r.ok()) {
          // Being forbidden to send ICMP says nothing about the region, so it is passed over
          // without a log line.
          if (Is(r.err(), ErrnoErr(EPERM))) return;
          err = r.err();
        } else {
          d = *r;
        }
      }
      if (err) {
        vlogf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.Int(), err);
        return;
      }
      vlogf("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID.Int(), d);
      MutexLock l(rs->mu);
      Lower(rs->report.RegionLatency, int(reg->RegionID.Int()), d);
      // An echo reply proves IPv4 reachability but not UDP, so the UDP flag stays as it is.
      rs->report.IPv4 = true;
      rs->report.ICMPv4 = true;
    });
  }
  // The tasks use the pinger and the context by reference, so they must finish before either is
  // closed or cancelled.
  wg.Wait();
  (void)p->Close();
  ic.cancel();
}

namespace {

// The concise line's text, built only when the line is written.
struct conciseReport {
  const Report* r;
  const vellcfg::DERPMap* dm;
  int force;
  // Some fields appear only when they tell something: v4 when it is missing, icmpv4 without UDP,
  // v6os without IPv6.
  std::string String() const {
    std::string s = Sprintf("udp=%v", r->UDP);
    if (!r->IPv4) s += Sprintf(" v4=%v", r->IPv4);
    if (!r->UDP) s += Sprintf(" icmpv4=%v", r->ICMPv4);
    s += Sprintf(" v6=%v", r->IPv6);
    if (!r->IPv6) s += Sprintf(" v6os=%v", r->OSHasIPv6);
    s += Sprintf(" mapvarydest=%v", r->MappingVariesByDestIP.String());
    if (r->AnyPortMappingChecked()) {
      s += " portmap=";
      for (auto [b, m] : {std::pair{&r->UPnP, 'U'}, {&r->PMP, 'M'}, {&r->PCP, 'C'}}) {
        char c = ConciseOptBool(*b, m);
        if (c) s.push_back(c);
      }
    } else {
      s += " portmap=?";
    }
    if (r->GlobalV4.IsValid()) s += Sprintf(" v4a=%s", r->GlobalV4);
    if (r->GlobalV6.IsValid()) s += Sprintf(" v6a=%s", r->GlobalV6);
    if (!r->CaptivePortal.empty()) s += Sprintf(" captiveportal=%v", r->CaptivePortal.String());
    if (force != 0) s += Sprintf(" force=%v", force);
    s += Sprintf(" derp=%v", r->PreferredDERP);
    if (r->PreferredDERP != 0) {
      s += " derpdist=";
      bool first = true;
      for (const auto& id : dm->RegionIDs()) {
        int region = int(id.Int());
        // Only STUN fills the per-family tables, so latencies from HTTPS or ICMP do not show here.
        // Values are rounded to whole milliseconds, 20.4 ms to 20.
        for (auto [m, fam] : {std::pair{&r->RegionV4Latency, "v4"}, {&r->RegionV6Latency, "v6"}}) {
          auto it = m->find(region);
          if (it == m->end() || it->second == Duration(0)) continue;
          if (!first) s += ",";
          first = false;
          s += Sprintf("%d%s:%v", region, fam, std::chrono::round<std::chrono::milliseconds>(it->second));
        }
      }
    }
    return s;
  }
};

}  // namespace

void Client::logConciseReport(const Report& r, const vellcfg::DERPMap& dm, int force) {
  logf()("[v1] report: %v", conciseReport{&r, &dm, force});
}

}  // namespace hollin::netcheck
