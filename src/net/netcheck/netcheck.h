// The network-conditions client: one report at a time of what the network lets the node do
// (UDP per family, public address and port, whether the mapping varies by destination, port
// mapping, latency to every relay region) and the home relay region chosen from the recent ones.
// STUN goes out through the caller's SendPacket and comes back through ReceiveSTUNPacket; when
// none comes back, regions are measured over HTTPS (one GET of the latency check through the relay
// client's TLS dial) and ICMP.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/tls/tls.h"
#include "net/netcheck/history.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/report.h"
#include "net/netmon/netmon.h"
#include "net/portmapper/portmappertype/portmappertype.h"
#include "types/nettype/nettype.h"
#include "vellcfg/derp.h"

namespace hollin::netcheck {

struct GetReportOpts {
  GetLastDERPActivityFunc GetLastDERPActivity;
  bool OnlyTCP443 = false;  // no UDP, no ICMP
  bool OnlySTUN = false;    // no HTTPS or ICMP fallback
};

// One HTTPS round trip to a region's relay server: the latency and the address that answered.
struct HTTPSLatency {
  Duration latency{0};
  netip::Addr ip;
  Error err;
};
using HTTPSLatencyFunc = std::function<HTTPSLatency(const Context& ctx, const vellcfg::DERPRegion& region)>;

using SendPacketFunc = std::function<Result<size_t>(std::span<const uint8_t> b, netip::AddrPort to)>;
using LookupIPFunc = std::function<Result<std::vector<netip::Addr>>(const Context& ctx, std::string_view host)>;

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before the first report.
  netmon::Monitor* NetMon = nullptr;
  bool Verbose = false;
  hollin::Logf Logf;       // standard error when empty
  Clock* TimeNow = nullptr;  // DefaultClock() when null
  SendPacketFunc SendPacket;
  bool SkipExternalNetwork = false;
  portmappertype::ClientPtr PortMapper;
  bool UseDNSCache = false;
  // Host names of relay nodes without address texts; none: such nodes get no probe. The system
  // resolver is never asked.
  LookupIPFunc LookupIP;
  // The HTTPS check of one region; none: measureHTTPSLatency through the relay client.
  HTTPSLatencyFunc MeasureHTTPSLatency;
  // TLS settings of that relay client (a private CA's roots, say); null: its own.
  tls::ConfigPtr DERPTLSConfig;
  // Opens the ICMP pinger's raw sockets; none: the socket policy's listener.
  std::shared_ptr<nettype::PacketListenerWithNetIP> ICMPListener;
  int testEnoughRegions = 0;

  // One report; one call at a time.
  Result<std::shared_ptr<const Report>> GetReport(const Context& ctx, const vellcfg::DERPMap* dm,
                                                  const GetReportOpts* opts);
  // A STUN datagram that arrived on the caller's sockets.
  void ReceiveSTUNPacket(std::span<const uint8_t> pkt, netip::AddrPort src);
  // 0 lifts the force; takes effect with the next report.
  void SetForcePreferredDERP(int region);
  RegionLatency RecentRegionLatency();

 private:
  struct reportState;
  Clock* clock() const { return TimeNow ? TimeNow : &DefaultClock(); }
  hollin::Logf logf() const { return Logf ? Logf : StderrLogf(); }
  void vlogf(const char* fmt, auto&&... args) const;
  int enoughRegions() const;
  void runProbe(const std::shared_ptr<reportState>& rs, const Context& setCtx, const CancelFunc& cancelSet,
                const probe& p);
  void addNodeLatency(const std::shared_ptr<reportState>& rs, const vellcfg::DERPNode& node, netip::AddrPort mapped,
                      Duration d);
  std::optional<netip::AddrPort> nodeAddrPort(const Context& ctx, const vellcfg::DERPNode& n, probeProto proto);
  void measureAllICMPLatency(const Context& ctx, const std::shared_ptr<reportState>& rs,
                             const std::vector<const vellcfg::DERPRegion*>& regions);
  HTTPSLatency measureHTTPSLatency(const Context& ctx, const vellcfg::DERPRegion& reg);
  void logConciseReport(const Report& r, const vellcfg::DERPMap& dm, int force);

  Mutex mu_;
  bool nextFull_ HOLLIN_GUARDED_BY(mu_) = false;
  reportHistory hist_ HOLLIN_GUARDED_BY(mu_);
  Time lastFull_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<reportState> curState_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::netcheck
