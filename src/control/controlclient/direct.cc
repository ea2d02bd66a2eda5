#include <ctime>

#include "base/io/io.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "control/controlclient/controlclient.h"
#include "control/controlclient/internal.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "net/cvdial/cvdial.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netutil/netutil.h"
#include "net/tlsdial/tlsdial.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/httpbody/httpbody.h"

#ifndef HOLLIN_CONTROLCLIENT_TAINT_HOST
#define HOLLIN_CONTROLCLIENT_TAINT_HOST ""
#endif

namespace hollin::controlclient {

namespace {

std::atomic<int64_t> clientIDCounter{0};

const envknob::BoolKnob& panicIfHitMain() {
  static const envknob::BoolKnob k = envknob::RegisterBool("CV_PANIC_IF_HIT_MAIN_CONTROL");
  return k;
}

}  // namespace

const health::Warnable* screenTimeWarnable() {
  static const health::Warnable* w = health::Register(health::Warnable{
      .Code = "macos-screen-time-controlclient",
      .Title = "Corvane blocked by Screen Time",
      .Text = health::StaticMessage(
          "macOS Screen Time seems to be blocking Corvane. Try disabling Screen Time in System "
          "Settings > Screen Time > Content & Privacy > Access to Web Content."),
      .Severity = std::string(health::SeverityHigh),
      .ImpactsConnectivity = true,
  });
  return w;
}

const DevKnobs& devKnobs() {
  static const DevKnobs k = [] {
    auto reg = envknob::RegisterBool("CV_DEBUG_REGISTER");
    auto dmap = envknob::RegisterInt("CV_DEBUG_MAP");
    auto proxy = envknob::RegisterBool("CV_DEBUG_PROXY_DNS");
    auto eps = envknob::RegisterBool("CV_DEBUG_STRIP_ENDPOINTS");
    auto home = envknob::RegisterBool("CV_DEBUG_STRIP_HOME_DERP");
    auto caps = envknob::RegisterBool("CV_DEBUG_STRIP_CAPS");
    DevKnobs d;
    d.DumpRegister = [reg] { return reg(); };
    d.DumpNetMaps = [dmap] { return dmap() >= 1; };
    d.DumpNetMapsVerbose = [dmap] { return dmap() >= 2; };
    d.ForceProxyDNS = [proxy] { return proxy(); };
    d.StripEndpoints = [eps] { return eps(); };
    d.StripHomeDERP = [home] { return home(); };
    d.StripCaps = [caps] { return caps(); };
    return d;
  }();
  return k;
}

const Error& errNoNodeKey() {
  static const Error& e = *new Error(std::make_shared<const apiResponseError>(NewError("no node key"), true));
  return e;
}
const Error& errNoNoiseClient() {
  static const Error& e = *new Error(std::make_shared<const apiResponseError>(NewError("no noise client"), true));
  return e;
}

std::string rateLimitError::Message() const {
  return Sprintf("rate limited: %s (retry after %v)", msg, retryAfter);
}

Result<std::shared_ptr<Direct>> Direct::NewDirect(Options opts) {
  if (opts.ServerURL.empty()) return NewError("controlclient.New: no server URL specified");
  if (!opts.GetMachinePrivateKey) return NewError("controlclient.New: no GetMachinePrivateKey specified");
  if (!opts.Dialer) return NewError("controlclient.New: no Dialer specified");
  if (!opts.Dialer->NetMon()) return NewError("controlclient.New: Dialer has nil NetMon");
  if (!opts.ControlKnobs) opts.ControlKnobs = std::make_shared<controlknobs::Knobs>();
  while (!opts.ServerURL.empty() && opts.ServerURL.back() == '/') opts.ServerURL.pop_back();
  if (!opts.Clock) opts.Clock = &DefaultClock();
  if (!opts.Logf) opts.Logf = stdlog::Std();

  std::shared_ptr<Direct> c(new Direct());
  c->logf = opts.Logf;
  c->clock = opts.Clock;
  c->netMon = opts.Dialer->NetMon();
  c->dialer = opts.Dialer;
  c->health_ = opts.HealthTracker;
  c->controlHealth = std::make_unique<controlhttp::TrackerHealth>(opts.HealthTracker);

  auto dc = std::make_shared<dnscache::Resolver>();
  dc->Forward = dnscache::Get()->Forward;
  dc->LookupIPFallback = dnsfallback::MakeLookupFunc(opts.Logf, c->netMon);
  dc->UseLastGood = true;
  dc->Logf = opts.Logf;
  c->dnsCache = dc;

  if (opts.HTTPTestClient) {
    c->httpc = opts.HTTPTestClient;
  } else {
    auto tr = netutil::NewDefaultTransport();
    if (auto proxy = feature::HookProxyFromEnvironment.GetOrNil()) {
      tr->Proxy = proxy;
    } else {
      tr->Proxy = nullptr;
    }
    if (auto f = feature::HookProxySetTransportGetProxyConnectHeader.GetOrNil()) f(*tr);
    tls::ConfigPtr base = tr->TLSClientConfig;
    if (opts.ExtraRootCAs) {
      auto cfg = base ? std::make_shared<tls::Config>(*base) : std::make_shared<tls::Config>();
      cfg->RootCAs = opts.ExtraRootCAs;
      base = cfg;
    }
    tr->TLSClientConfig = tlsdial::Config(c->controlHealth.get(), base);
    dnscache::DialContextFunc sys = opts.Dialer->SystemDialFunc();
    tr->DialContext = dnscache::Dialer(sys, dc);
    tr->DialTLSContext = dnscache::TLSDialer(sys, dc, tr->TLSClientConfig);
    tr->ForceAttemptHTTP2 = true;
    auto hc = std::make_shared<http::Client>();
    hc->Transport = tr;
    c->transport = tr;
    c->httpc = hc;
  }

  c->polc = opts.PolicyClient ? opts.PolicyClient : std::make_shared<policyclient::NoPolicyClient>();
  c->controlKnobs = opts.ControlKnobs;
  c->serverURL = opts.ServerURL;
  c->extraRootCAs = opts.ExtraRootCAs;
  c->getMachinePrivKey = opts.GetMachinePrivateKey;
  c->debugFlags = opts.DebugFlags;
  c->pinger = opts.Pinger;
  c->popBrowser = opts.PopBrowserURL;
  c->c2nHandler = opts.C2NHandler;
  c->dialPlan = opts.DialPlan;
  {
    MutexLock l(c->mu);
    c->persist = persist::Clone(&opts.Persist);
    c->authKey = opts.AuthKey;
    c->discoPubKey = opts.DiscoPublicKey;
  }
  c->controlClientID = ++clientIDCounter;
  auto [cctx, ccancel] = WithCancel(Background());
  c->closedCtx = cctx;
  c->closeCtx = ccancel;

  if (opts.Hostinfo) {
    (void)c->SetHostinfo(&*opts.Hostinfo);
    if (opts.Hostinfo->NetInfo) (void)c->SetNetInfo(&*opts.Hostinfo->NetInfo);
  } else {
    vellcfg::Hostinfo hi = hostinfo::New();
    (void)c->SetHostinfo(&hi);
  }
  if (opts.NoiseTestClient) {
    MutexLock l(c->mu);
    c->noiseClient = opts.NoiseTestClient;
    c->serverNoiseKey = key::NewMachine().Public();
  }
  std::string_view taintHost = HOLLIN_CONTROLCLIENT_TAINT_HOST;
  if (!taintHost.empty() && c->serverURL.find(taintHost) != std::string::npos && panicIfHitMain()()) {
    c->panicOnUse = true;
  }
  screenTimeWarnable();
  // Without a bus the publishers stay empty and publishing does nothing.
  if (opts.Bus) {
    c->busClient = opts.Bus.Client("controlClient.direct");
    c->clientVersionPub = eventbus::Publish<vellcfg::ClientVersion>(c->busClient);
    c->autoUpdatePub = eventbus::Publish<AutoUpdate>(c->busClient);
    c->controlTimePub = eventbus::Publish<ControlTime>(c->busClient);
  }
  return c;
}

Direct::~Direct() {
  closeCtx();
  tasks.Wait();
}

void Direct::startTask(std::string name, std::function<void()> f) {
  tasks.Go(std::move(name), std::move(f));
}

Error Direct::Close() {
  closeCtx();
  tasks.Wait();
  MutexLock l(mu);
  busClient.Close();
  if (noiseClient) {
    if (Error e = noiseClient->Close()) return e;
  }
  noiseClient.reset();
  if (httpc) httpc->CloseIdleConnections();
  return {};
}

bool Direct::SetHostinfo(const vellcfg::Hostinfo* hi) {
  if (!hi) Fatal("nil Hostinfo");
  vellcfg::Hostinfo copy = *hi;
  copy.NetInfo.reset();
  MutexLock l(mu);
  if (copy == hostinfo) return false;
  hostinfo = std::move(copy);
  auto j = json::Marshal(hostinfo);
  logf("[v1] HostInfo: %s", j.ok() ? *j : std::string());
  return true;
}

bool Direct::SetNetInfo(const vellcfg::NetInfo* ni) {
  if (!ni) Fatal("nil NetInfo");
  MutexLock l(mu);
  if (netinfo && *netinfo == *ni) return false;
  netinfo = *ni;
  logf("NetInfo: %v", ni->String());
  return true;
}

bool Direct::SetVKAHead(std::string head) {
  MutexLock l(mu);
  if (head == vkaHead) return false;
  vkaHead = std::move(head);
  logf("vkaHead: %v", vkaHead);
  return true;
}

void Direct::SetDiscoPublicKey(const key::DiscoPublic& k) {
  MutexLock l(mu);
  discoPubKey = k;
}

bool Direct::SetIPForwardingBroken(bool broken) {
  MutexLock l(mu);
  if (broken == ipForwardBroken) return false;
  ipForwardBroken = broken;
  return true;
}

bool Direct::newEndpoints(const std::vector<vellcfg::Endpoint>* eps) {
  MutexLock l(mu);
  const size_t n = eps ? eps->size() : 0;
  const size_t have = endpoints ? endpoints->size() : 0;
  if (n == have && (n == 0 || *eps == *endpoints)) return false;
  std::string text = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += " ";
    text += Sprintf("%v (%s)", (*eps)[i].Addr, vellcfg::String((*eps)[i].Type));
  }
  text += "]";
  logf("[v2] client.newEndpoints(%v)", text);
  if (eps) {
    endpoints = *eps;
  } else {
    endpoints.reset();
  }
  return true;
}

PersistPtr Direct::GetPersist() {
  MutexLock l(mu);
  return persist;
}

vellcfg::Hostinfo Direct::hostInfoLocked() {
  vellcfg::Hostinfo hi = hostinfo;
  if (netinfo) {
    hi.NetInfo = *netinfo;
  } else {
    hi.NetInfo.reset();
  }
  return hi;
}

key::MachinePublic Direct::serverNoiseKeyForTest() {
  MutexLock l(mu);
  return serverNoiseKey;
}

void Direct::setServerKeysForTest(key::MachinePublic legacy, key::MachinePublic noise) {
  MutexLock l(mu);
  serverLegacyKey = legacy;
  serverNoiseKey = noise;
}

Time Direct::expiryForTest() {
  MutexLock l(mu);
  return expiry;
}

Result<std::pair<key::MachinePublic, key::MachinePublic>> loadServerPubKeys(const Context& ctx,
                                                                            const http::Client& httpc,
                                                                            std::string_view serverURL) {
  auto req = http::NewRequest(ctx, "GET", Sprintf("%v/key?v=%d", serverURL, vellcfg::CurrentCapabilityVersion));
  if (!req.ok()) return Errorf("create control key request: %v", req.err());
  auto resp = httpc.Do(*req);
  if (!resp.ok()) return Errorf("fetch control key: %v", resp.err());
  http::Response& r = **resp;
  httpbody::LimitSizeTo(r.Body, 65536);
  auto b = io::ReadAll(*r.Body);
  (void)r.Body->Close();
  if (!b.ok()) return Errorf("fetch control key response: %v", b.err());
  if (r.StatusCode != 200) return Errorf("fetch control key: %v", r.Status);
  vellcfg::OverTLSPublicKeyResponse out;
  Error jsonErr = json::Unmarshal(*b, out);
  if (!jsonErr) return std::make_pair(out.LegacyPublicKey, out.PublicKey);
  auto legacy = key::ParseMachinePublicUntyped(*b);
  if (legacy.ok()) return std::make_pair(*legacy, key::MachinePublic());
  return Join({jsonErr, legacy.err()});
}

Result<std::shared_ptr<cv2021::Client>> Direct::getNoiseClient() {
  key::MachinePublic serverKey;
  {
    MutexLock l(mu);
    serverKey = serverNoiseKey;
    if (serverKey.IsZero()) return NewError("zero serverNoiseKey");
    if (noiseClient) return noiseClient;
  }
  auto res = sfGroup.Do(0, [&]() -> Result<std::shared_ptr<cv2021::Client>> {
    {
      MutexLock l(mu);
      if (noiseClient) return noiseClient;
    }
    auto mk = getMachinePrivKey();
    if (!mk.ok()) return mk.err();
    logf("[v1] creating new noise client");
    cv2021::ClientOpts o;
    o.ServerURL = serverURL;
    o.PrivKey = *mk;
    o.ServerPubKey = serverKey;
    o.Dialer = dialer->SystemDialFunc();
    o.Logf = logf;
    o.NetMon = netMon;
    o.DNSCache = dnsCache;
    o.HealthTracker = controlHealth.get();
    o.ExtraRootCAs = extraRootCAs;
    if (dialPlan) {
      auto dp = dialPlan;
      o.DialPlan = [dp] { return dp->Load(); };
    }
    auto nc = cv2021::Client::NewClient(std::move(o));
    if (!nc.ok()) return nc.err();
    MutexLock l(mu);
    noiseClient = *nc;
    return *nc;
  });
  if (res.Err) return res.Err;
  return res.Val;
}

bool isRateLimitedResponse(const http::Response& resp) {
  return resp.StatusCode == 429 || (resp.StatusCode == 503 && !resp.Header.Get("Retry-After").empty());
}

namespace {

// IMF-fixdate, the obsolete RFC 850 form, then the asctime form.
std::optional<Time> parseHTTPDate(const std::string& s) {
  static const char* const layouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                        "%a %b %e %H:%M:%S %Y"};
  for (const char* layout : layouts) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end && *end == '\0') return Time::Unix(timegm(&tm), 0);
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const rateLimitError> parseRateLimitError(http::Response& resp, Time now) {
  std::string body;
  if (resp.Body) {
    auto b = io::ReadAll(*resp.Body);
    if (b.ok()) body = std::move(*b);
    (void)resp.Body->Close();
  }
  Duration after{0};
  std::string ra = resp.Header.Get("Retry-After");
  if (auto n = ParseInt(ra, 10, 64); n.ok()) {
    after = *n > int64_t(1) << 33 ? Duration::max() : std::chrono::seconds(*n);
  } else if (auto t = parseHTTPDate(ra)) {
    after = t->Sub(now);
  }
  // A wait over an hour is held to an hour rather than shortened to seconds.
  if (after > std::chrono::hours(1)) after = std::chrono::hours(1);
  if (after <= Duration(0)) after = std::chrono::seconds(5) + randomDuration(std::chrono::seconds(5));
  return std::make_shared<const rateLimitError>(std::string(TrimSpace(body)), after);
}

}  // namespace hollin::controlclient
