#include "net/portmapper/portmapper.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/random.h"
#include "base/net/errors.h"
#include "base/net/sock.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/portmapper/internal.h"

namespace hollin::portmapper {
namespace {

using namespace std::chrono_literals;

constinit envknob::BoolKnob disablePortMapper("CV_DISABLE_PORTMAPPER");

// A socket that is the system's UDP socket under the hood.
Result<nettype::PacketConnPtr> ListenUDP(const net::ListenConfig& lc, const Context& ctx,
                                         std::string_view network, std::string_view address) {
  Result<std::shared_ptr<net::UDPConn>> c = lc.ListenPacket(ctx, network, address);
  if (!c.ok()) return c.err();
  return nettype::FromUDPConn(*c);
}

}  // namespace

const Error& ErrNoServices() {
  static const Error& e = *new Error(NewError("no port mapping services were found"));
  return e;
}
const Error& ErrGatewayUnsupported() {
  static const Error& e = *new Error(NewError("skipping portmap; gateway range likely lacks support"));
  return e;
}
const Error& ErrIPv6Gateway() {
  static const Error& e = *new Error(NewError("skipping portmap; no IPv6 support for portmapping"));
  return e;
}
const Error& ErrMappingDisabled() {
  static const Error& e = *new Error(NewError("port mapping is disabled"));
  return e;
}
const Error& ErrNoLocalPort() {
  static const Error& e = *new Error(NewError("no local port to map"));
  return e;
}

std::string NoMappingError::Message() const { return Sprintf("no NAT mapping available: %v", err_); }

Error NewNoMappingError(Error reason) { return Error(std::make_shared<NoMappingError>(std::move(reason))); }

bool IsNoMappingError(const Error& err) { return dynamic_cast<const NoMappingError*>(err.get()) != nullptr; }

const Metrics& M() {
  static const Metrics m = [] {
    auto c = [](const char* n) { return clientmetric::NewCounter(n); };
    return Metrics{
        c("portmap_pxp_response"), c("portmap_pcp_sent"), c("portmap_pcp_ok"),
        c("portmap_pcp_not_authorized"), c("portmap_pcp_address_mismatch"),
        c("portmap_pcp_unhandled_response_code"), c("portmap_pmp_sent"), c("portmap_pmp_ok"),
        c("portmap_pmp_not_authorized"), c("portmap_pmp_network_failure"),
        c("portmap_pmp_out_of_resources"), c("portmap_pmp_unhandled_response_code"),
        c("portmap_pmp_unhandled_opcode"), c("portmap_upnp_sent"), c("portmap_upnp_response"),
        c("portmap_upnp_response_alternate_port"), c("portmap_upnp_parse_err"), c("portmap_upnp_ok"),
        c("portmap_upnp_updated_meta"), c("portmap_upnp_select_legacy"),
        c("portmap_upnp_select_single"), c("portmap_upnp_select_multiple"),
        c("portmap_upnp_select_external_public"), c("portmap_upnp_select_external_private"),
        c("portmap_upnp_select_up"), c("portmap_upnp_select_none"),
    };
  }();
  return m;
}

int64_t UnixSec(const Time& t) { return t.Unix(); }

std::function<void()> closeCloserOnContextDone(const Context& ctx, nettype::PacketConnPtr c) {
  if (ctx.Done().IsNever()) return [] {};
  std::function<bool()> stop = AfterFunc(ctx, [c] { (void)c->Close(); });
  return [stop] { (void)stop(); };
}

// ---- construction ----

portmappertype::ClientPtr newPortMapper(Logf logf, const eventbus::Bus& bus, netmon::Monitor* netMon,
                                        std::function<bool()> disableUPnP, std::function<bool()> disableAll) {
  DebugKnobs knobs;
  knobs.DisableAll = std::move(disableAll);
  knobs.DisableUPnPFunc = std::move(disableUPnP);
  std::shared_ptr<Client> c = Client::New(bus, std::move(logf), netMon, &knobs, nullptr);
  c->SetGatewayLookupFunc([netMon] { return netMon->GatewayAndSelfIP(); });
  return c;
}

std::shared_ptr<Client> Client::New(const eventbus::Bus& bus, Logf logf, netmon::Monitor* netMon,
                                    const DebugKnobs* debug, std::function<void()> onChange, Options opts) {
  if (!netMon) Fatal("nil NetMon");
  if (!bus) Fatal("nil EventBus");
  disablePortMapper.Register();
  (void)M();
  std::shared_ptr<Client> c(new Client(logf ? std::move(logf) : Discard(), netMon,
                                       debug ? *debug : DebugKnobs{}, std::move(onChange), std::move(opts)));
  c->pubClient_ = bus.Client("portmapper");
  c->updates_ = eventbus::Publish<portmappertype::Mapping>(c->pubClient_);
  return c;
}

Client::Client(Logf logf, netmon::Monitor* netMon, DebugKnobs debug, std::function<void()> onChange, Options opts)
    : logf_(std::move(logf)),
      netMon_(netMon),
      onChange_(std::move(onChange)),
      debug_(std::move(debug)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &DefaultClock()),
      ipAndGateway_([] { return netmon::LikelyHomeRouterIP(); }) {}

Client::~Client() { (void)Close(); }

uint16_t Client::pxpPort() const { return opts_.testPxPPort ? opts_.testPxPPort : kPxPPort; }
uint16_t Client::upnpPort() const { return opts_.testUPnPPort ? opts_.testUPnPPort : kUPnPPort; }

bool Client::disableAll() const { return disablePortMapper() || (debug_.DisableAll && debug_.DisableAll()); }

Result<nettype::PacketConnPtr> Client::listenPacket(const Context& ctx, std::string_view network,
                                                    std::string_view address) {
  if (opts_.listenPacket) return opts_.listenPacket(ctx, network, address);
  if (opts_.testPxPPort || opts_.testUPnPPort) return ListenUDP(net::ListenConfig{}, ctx, network, address);
  return ListenUDP(netns::Listener(logf_, netMon_), ctx, network, address);
}

void Client::SetGatewayLookupFunc(portmappertype::GatewayLookupFunc f) {
  MutexLock l(gwMu_);
  ipAndGateway_ = std::move(f);
}

netmon::HomeRouter Client::gatewayAndSelfIP() {
  portmappertype::GatewayLookupFunc f;
  {
    MutexLock l(gwMu_);
    f = ipAndGateway_;
  }
  netmon::HomeRouter r = f ? f() : netmon::HomeRouter{};
  if (!r.Ok) r = netmon::HomeRouter{};
  MutexLock l(mu_);
  if (!r.Ok || r.Gateway != lastGW_ || r.Self != lastMyIP_) {
    lastMyIP_ = r.Self;
    lastGW_ = r.Gateway;
    invalidateMappingsLocked(true);
  }
  return r;
}

void Client::invalidateMappingsLocked(bool release) {
  if (mapping_) {
    if (release) {
      vlogf("releasing %s mapping", mapping_->MappingType());
      // Bounded, since the lock is held: a new creation waits for this release.
      auto [ctx, cancel] = WithTimeout(Background(), 1s, clock_);
      mapping_->Release(ctx);
      cancel();
    }
    mapping_.reset();
  }
  pmpPubIP_ = netip::Addr();
  pmpPubIPTime_ = Time();
  pmpLastEpoch_ = 0;
  pcpSawTime_ = Time();
  pcpLastEpoch_ = 0;
  uPnPSawTime_ = Time();
  uPnPMetas_.clear();
  // What the last probe heard is gone with the rest; its time alone would send creation to UPnP only.
  lastProbe_ = Time();
}

bool Client::sawPMPRecentlyLocked() {
  return pmpPubIP_.IsValid() && pmpPubIPTime_.After(now().Add(-kTrustServiceStillAvailableDuration));
}
bool Client::sawPCPRecentlyLocked() { return pcpSawTime_.After(now().Add(-kTrustServiceStillAvailableDuration)); }
bool Client::sawUPnPRecentlyLocked() { return uPnPSawTime_.After(now().Add(-kTrustServiceStillAvailableDuration)); }

// ---- the interface ----

void Client::SetLocalPort(uint16_t port) {
  MutexLock l(mu_);
  if (localPort_ == port) return;
  localPort_ = port;
  invalidateMappingsLocked(true);
}

void Client::NoteNetworkDown() {
  MutexLock l(mu_);
  invalidateMappingsLocked(false);
}

Error Client::Close() {
  {
    MutexLock l(mu_);
    if (closed_) return {};
    closed_ = true;
    if (createCancel_) (*createCancel_)();
    invalidateMappingsLocked(true);
  }
  tasks_.Wait();
  {
    // A creation that finished while Close waited leaves nothing behind on the gateway.
    MutexLock l(mu_);
    invalidateMappingsLocked(true);
  }
  updates_.Close();
  pubClient_.Close();
  return {};
}

bool Client::HaveMapping() {
  MutexLock l(mu_);
  return mapping_ && mapping_->GoodUntil().After(now());
}

std::pair<netip::AddrPort, bool> Client::GetCachedMappingOrStartCreatingOne() {
  MutexLock l(mu_);
  Time t = now();
  if (mapping_ && t.Before(mapping_->GoodUntil())) {
    if (t.After(mapping_->RenewAfter())) maybeStartMappingLocked();
    return {mapping_->External(), true};
  }
  maybeStartMappingLocked();
  return {netip::AddrPort(), false};
}

std::vector<uPnPDiscoResponse> Client::UPnPMetasForTest() {
  MutexLock l(mu_);
  return uPnPMetas_;
}

netip::Addr Client::PMPPubIPForTest() {
  MutexLock l(mu_);
  return pmpPubIP_;
}

// ---- creation ----

void Client::maybeStartMappingLocked() {
  if (runningCreate_ || closed_) return;
  runningCreate_ = true;
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock_);
  createCancel_ = cancel;
  tasks_.Go("portmapper-create", [this, ctx = ctx, cancel = cancel] {
    Error err = CreateMappingForTest(ctx);
    (void)err;
    {
      MutexLock l(mu_);
      runningCreate_ = false;
      createCancel_.reset();
    }
    cancel();
  });
}

Error Client::CreateMappingForTest(const Context& ctx) {
  createResult r = createOrGetMapping(ctx);
  if (r.err) {
    if (!IsNoMappingError(r.err)) logf_("createOrGetMapping: %v", r.err);
    return r.err;
  }
  if (!r.m) return {};
  updates_.Publish(portmappertype::Mapping{r.m->External(), r.m->MappingType(), r.m->GoodUntil()});
  if (onChange_) tasks_.Go("portmapper-onchange", onChange_);
  return {};
}

Client::createResult Client::createOrGetMapping(const Context& ctx) {
  if (disableAll()) return {nullptr, {}, NewNoMappingError(ErrMappingDisabled())};
  if (debug_.DisableUPnP() && debug_.DisablePCP() && debug_.DisablePMP()) {
    return {nullptr, {}, NewNoMappingError(ErrNoServices())};
  }
  netmon::HomeRouter gr = gatewayAndSelfIP();
  if (!gr.Ok) return {nullptr, {}, NewNoMappingError(ErrGatewayUnsupported())};
  if (gr.Gateway.Is6()) return {nullptr, {}, NewNoMappingError(ErrIPv6Gateway())};

  Time t = now();
  bool reused = false;
  createResult r = createOrGetMappingInner(ctx, gr.Gateway, gr.Self, &reused);
  if (r.err) return r;
  MutexLock l(mu_);
  std::string typ = mapping_ ? mapping_->MappingType() : "none";
  if (reused) typ = "existing-" + typ;
  if (!mapping_) {
    logf_("[unexpected] no error but no stored mapping: now=%d external=%v type=%s", UnixSec(t), r.external, typ);
    return r;
  }
  r.m = mapping_;
  if (debug_.VerboseLogs) {
    logf_("successfully obtained mapping: now=%d external=%v type=%s mapping=%s", UnixSec(t), r.external, typ,
          mapping_->MappingDebug());
  } else {
    logf_("[v1] successfully obtained mapping: now=%d external=%v type=%s goodUntil=%d renewAfter=%d", UnixSec(t),
          r.external, typ, UnixSec(mapping_->GoodUntil()), UnixSec(mapping_->RenewAfter()));
  }
  return r;
}

Client::createResult Client::createOrGetMappingInner(const Context& ctx, netip::Addr gw, netip::Addr myIP,
                                                      bool* reused) {
  netip::AddrPort internal;
  uint16_t prevPort = 0;
  bool havePMP = false, havePCP = false, upnpOnly = false;
  std::shared_ptr<pmpMapping> m;
  pcpNonce nonce{};
  {
    MutexLock l(mu_);
    // Port 0 would ask for every port (PCP) or delete every mapping (NAT-PMP).
    if (localPort_ == 0) return {nullptr, {}, NewNoMappingError(ErrNoLocalPort())};
    internal = netip::AddrPortFrom(myIP, localPort_);
    Time t = now();
    if (mapping_ && t.Before(mapping_->RenewAfter())) {
      *reused = true;
      return {nullptr, mapping_->External(), {}};
    }
    if (mapping_) prevPort = mapping_->External().Port();
    if (debug_.DisablePCP() && debug_.DisablePMP()) {
      upnpOnly = true;
    } else {
      havePMP = sawPMPRecentlyLocked();
      havePCP = sawPCPRecentlyLocked();
      m = std::make_shared<pmpMapping>();
      m->c = this;
      m->gw = netip::AddrPortFrom(gw, pxpPort());
      m->internal = internal;
      if (havePMP) m->external = netip::AddrPortFrom(pmpPubIP_, 0);
      if (lastProbe_.After(t.Add(-5s)) && !havePMP && !havePCP) upnpOnly = true;
      if (auto* held = dynamic_cast<pcpMapping*>(mapping_.get())) {
        nonce = held->nonce;
      } else {
        crypto::RandomBytes(nonce);
      }
    }
  }
  if (upnpOnly) {
    auto [ext, ok] = getUPnPPortMapping(ctx, gw, internal, prevPort);
    if (ok) return {nullptr, ext, {}};
    vlogf(debug_.DisablePCP() && debug_.DisablePMP() ? "fallback to UPnP due to PCP and PMP being disabled failed"
                                                     : "fallback to UPnP due to no PCP and PMP failed");
    return {nullptr, {}, NewNoMappingError(ErrNoServices())};
  }
  return pxpExchange(ctx, gw, internal, prevPort, m, havePMP, havePCP, nonce);
}

// ---- probe ----

std::pair<portmappertype::ProbeResult, Error> Client::Probe(const Context& ctx) {
  portmappertype::ProbeResult res;
  if (disableAll()) return {res, ErrMappingDisabled()};
  netmon::HomeRouter gr = gatewayAndSelfIP();
  if (!gr.Ok) return {res, ErrGatewayUnsupported()};

  Result<nettype::PacketConnPtr> sock = listenPacket(Background(), "udp4", ":0");
  if (!sock.ok()) {
    logf_("ProbePCP: %v", sock.err());
    return {res, sock.err()};
  }
  nettype::PacketConnPtr uc = *sock;
  auto [pctx, cancel] = WithTimeout(ctx, opts_.probeWait, clock_);
  std::function<void()> stopClose = closeCloserOnContextDone(pctx, uc);

  probeState ps;
  netip::AddrPort pxpAddr = netip::AddrPortFrom(gr.Gateway, pxpPort());
  bool sendPMP, sendPCP, sendUPnP;
  {
    MutexLock l(mu_);
    sendPMP = !debug_.DisablePMP() && !sawPMPRecentlyLocked();
    sendPCP = !debug_.DisablePCP() && !sawPCPRecentlyLocked();
    sendUPnP = !debug_.DisableUPnP() && !sawUPnPRecentlyLocked();
    if (!debug_.DisablePMP() && !sendPMP) ps.res.PMP = true;
    if (!debug_.DisablePCP() && !sendPCP) ps.res.PCP = true;
    if (!debug_.DisableUPnP() && !sendUPnP) ps.res.UPnP = true;
  }
  if (sendPMP) {
    M().pmpSent->Add(1);
    (void)uc->WriteToUDPAddrPort(pmpExternalAddrRequest(), pxpAddr);
  }
  if (sendPCP) {
    M().pcpSent->Add(1);
    (void)uc->WriteToUDPAddrPort(pcpAnnounceRequest(gr.Self), pxpAddr);
  }
  if (sendUPnP) sendSSDP(*uc, gr.Gateway);

  Error err;
  Bytes buf(1500);
  Time firstAt;  // on the socket's clock
  for (;;) {
    Result<nettype::UDPPacket> r = uc->ReadFromUDPAddrPort(buf);
    if (!r.ok()) {
      if (IsTimeout(r.err()) && ps.pcpHeard && ps.res.PMP && ps.res.UPnP) break;  // the 50 ms grace
      if (pctx.Err() && Is(pctx.Err(), ErrDeadlineExceeded())) break;
      err = pctx.Err() ? pctx.Err() : r.err();
      break;
    }
    if (firstAt.IsZero()) firstAt = DefaultClock().Now();
    netip::AddrPort src = netip::AddrPortFrom(r->from.Addr().Unmap(), r->from.Port());
    std::span<const uint8_t> b = std::span<const uint8_t>(buf).first(r->n);
    auto isIGD = [&] { return AsText(b).find(":InternetGatewayDevice:") != std::string_view::npos; };
    if (src.Port() == upnpPort()) {
      if (isIGD()) handleUPnPResponse(ps, b, src, gr.Gateway);
    } else if (src.Port() == pxpPort()) {
      // Only the gateway speaks NAT-PMP and PCP to us.
      if (src.Addr() == gr.Gateway) handlePxPResponse(ps, b);
    } else if (isIGD()) {
      logf_("UPnP discovery response from non-UPnP port %d", int(src.Port()));
      M().upnpResponseAlternatePort->Add(1);
      handleUPnPResponse(ps, b, src, gr.Gateway);
    }
    // Everything answered: 50 ms after the first reply for stragglers, then done.
    if (ps.pcpHeard && ps.res.PMP && ps.res.UPnP) (void)uc->SetReadDeadline(firstAt.Add(50ms));
  }
  recordUPnPResponses(ps);
  stopClose();
  (void)uc->Close();
  cancel();
  if (!err) {
    MutexLock l(mu_);
    lastProbe_ = now();
  }
  return {ps.res, err};
}

}  // namespace hollin::portmapper
