// UPnP IGD: the SSDP search and its replies, the root-device description, the choice among the
// gateway's connection services, and the port-mapping SOAP actions (through miniupnpc).
#include <expat.h>
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/crypto/random.h"
#include "base/io/io.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "net/netns/netns.h"
#include "net/portmapper/internal.h"
#include "util/ctxkey/ctxkey.h"

namespace hollin::portmapper {
namespace {

using namespace std::chrono_literals;

constinit envknob::BoolKnob disableUPnPKnob("CV_DISABLE_UPNP");

const ctxkey::Key<std::shared_ptr<http::Client>>& UPnPHTTPClientKey() {
  static const auto k = ctxkey::New<std::shared_ptr<http::Client>>("portmapper.upnpHTTPClient", nullptr);
  return k;
}

constexpr const char* kIGDSearch = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
constexpr const char* kWANIP2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
constexpr const char* kWANIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kWANPPP1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr const char* kLegacyWANIP1 = "urn:dslforum-org:service:WANIPConnection:1";
constexpr const char* kLegacyWANPPP1 = "urn:dslforum-org:service:WANPPPConnection:1";

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A SOAP fault: the gateway's UPnPError errorCode.
class UPnPFault final : public ErrorImpl {
 public:
  explicit UPnPFault(int code) : code_(code) {}
  std::string Message() const override { return Sprintf("UPnP error %d", code_); }
  int code() const { return code_; }

 private:
  int code_;
};

// The errorCode of a SOAP fault, or none.
std::optional<int> getUPnPErrorCode(const Error& err) {
  if (const auto* f = As<UPnPFault>(err)) return f->code();
  return std::nullopt;
}

// A miniupnpc result: 0 success, a positive UPnP error code, or its own negative failure.
Error FromCode(int rc, std::string_view action) {
  if (rc == UPNPCOMMAND_SUCCESS) return {};
  if (rc > 0) return Error(std::make_shared<UPnPFault>(rc));
  return Errorf("%s: UPnP request failed (%d)", action, rc);
}

// The kinds of connection service, in the order the choice prefers them.
enum class Kind { WANIP2, WANIP1, WANPPP1, LegacyWANPPP1, LegacyWANIP1 };
const char* KindName(Kind k) {
  switch (k) {
    case Kind::WANIP2: return "WANIPConnection2";
    case Kind::WANIP1: return "WANIPConnection1";
    case Kind::WANPPP1: return "WANPPPConnection1";
    case Kind::LegacyWANPPP1: return "legacyWANPPPConnection1";
    case Kind::LegacyWANIP1: return "legacyWANIPConnection1";
  }
  return "?";
}

struct StatusInfo {
  std::string status, lastError;
  uint32_t uptime = 0;
};

// Runs a blocking miniupnpc call on a pool task of the client's; the caller waits for it or gives
// up when ctx ends (miniupnpc's own socket time-outs bound an abandoned call).
template <class T>
Result<T> RunBlocking(WaitGroup& wg, const Context& ctx, std::function<Result<T>()> fn) {
  struct Shared {
    Chan<Result<T>> done{1};
  };
  auto sh = std::make_shared<Shared>();
  wg.Go("portmapper-upnp-soap", [sh, fn = std::move(fn)] { (void)sh->done.TrySend(fn()); });
  std::optional<Result<T>> r = sh->done.Recv(ctx);
  if (!r) return ctx.Err();
  return std::move(*r);
}

}  // namespace

// One connection service of the gateway.
class upnpClient {
 public:
  upnpClient(WaitGroup& wg, Kind kind, std::string serviceType, std::string controlURL)
      : wg_(wg), kind_(kind), serviceType_(std::move(serviceType)), controlURL_(std::move(controlURL)) {}

  Kind kind() const { return kind_; }

  // The port the gateway used: the reserved one for AddAnyPortMapping, else the requested one.
  Result<uint16_t> AddPortMappingCtx(const Context& ctx, uint16_t extPort, uint16_t inPort,
                                     const std::string& inClient, uint32_t leaseSec) {
    std::string ct = controlURL_, st = serviceType_;
    bool any = kind_ == Kind::WANIP2;
    return RunBlocking<uint16_t>(wg_, ctx, [=]() -> Result<uint16_t> {
      std::string ext = std::to_string(extPort), in = std::to_string(inPort), lease = std::to_string(leaseSec);
      if (any) {
        char reserved[6] = {0};
        int rc = UPNP_AddAnyPortMapping(ct.c_str(), st.c_str(), ext.c_str(), in.c_str(), inClient.c_str(),
                                        "corvane-portmap", "UDP", nullptr, lease.c_str(), reserved);
        if (Error e = FromCode(rc, "AddAnyPortMapping")) return e;
        Result<int64_t> p = ParseInt(reserved, 10, 32);
        if (!p.ok() || *p <= 0 || *p > 65535) return Errorf("AddAnyPortMapping: bad reserved port %q", reserved);
        return uint16_t(*p);
      }
      int rc = UPNP_AddPortMapping(ct.c_str(), st.c_str(), ext.c_str(), in.c_str(), inClient.c_str(),
                                   "corvane-portmap", "UDP", nullptr, lease.c_str());
      if (Error e = FromCode(rc, "AddPortMapping")) return e;
      return extPort;
    });
  }

  Error DeletePortMappingCtx(const Context& ctx, uint16_t extPort) {
    std::string ct = controlURL_, st = serviceType_;
    Result<bool> r = RunBlocking<bool>(wg_, ctx, [=]() -> Result<bool> {
      std::string ext = std::to_string(extPort);
      if (Error e = FromCode(UPNP_DeletePortMapping(ct.c_str(), st.c_str(), ext.c_str(), "UDP", nullptr),
                             "DeletePortMapping")) {
        return e;
      }
      return true;
    });
    return r.ok() ? Error() : r.err();
  }

  Result<std::string> GetExternalIPAddressCtx(const Context& ctx) {
    std::string ct = controlURL_, st = serviceType_;
    return RunBlocking<std::string>(wg_, ctx, [=]() -> Result<std::string> {
      char ip[64] = {0};
      if (Error e = FromCode(UPNP_GetExternalIPAddress(ct.c_str(), st.c_str(), ip), "GetExternalIPAddress")) {
        return e;
      }
      return std::string(ip);
    });
  }

  Result<StatusInfo> GetStatusInfoCtx(const Context& ctx) {
    std::string ct = controlURL_, st = serviceType_;
    return RunBlocking<StatusInfo>(wg_, ctx, [=]() -> Result<StatusInfo> {
      char status[64] = {0}, lastErr[64] = {0};
      unsigned int uptime = 0;
      if (Error e = FromCode(UPNP_GetStatusInfo(ct.c_str(), st.c_str(), status, &uptime, lastErr),
                             "GetStatusInfo")) {
        return e;
      }
      return StatusInfo{status, lastErr, uptime};
    });
  }

 private:
  WaitGroup& wg_;
  Kind kind_;
  std::string serviceType_, controlURL_;
};

class upnpMapping final : public mapping {
 public:
  netip::Addr gw;
  netip::AddrPort external, internal;
  Time goodUntil, renewAfter;
  std::shared_ptr<const upnpRootDevice> rootDev;
  std::string loc;
  std::shared_ptr<upnpClient> client;

  netip::AddrPort External() const override { return external; }
  Time GoodUntil() const override { return goodUntil; }
  std::string MappingDebug() const override {
    return Sprintf("upnpMapping{gw:%v, external:%v, internal:%v, renewAfter:%d, goodUntil:%d, loc:%q}", gw, external,
                   internal, UnixSec(renewAfter), UnixSec(goodUntil), loc);
  }
  std::string MappingType() const override { return "upnp"; }
  void Release(const Context& ctx) override {
    if (client) (void)client->DeletePortMappingCtx(ctx, external.Port());
  }
  Time RenewAfter() const override { return renewAfter; }
};

clientmetric::Metric* getUPnPErrorsMetric(int code) {
  static Mutex mu;
  static std::map<int, clientmetric::Metric*>* metrics = new std::map<int, clientmetric::Metric*>();
  MutexLock l(mu);
  auto it = metrics->find(code);
  if (it != metrics->end()) return it->second;
  std::string name = code < 0 ? Sprintf("portmap_upnp_errors_with_code_minus_%d", -code)
                              : Sprintf("portmap_upnp_errors_with_code_%d", code);
  clientmetric::Metric* m = clientmetric::NewCounter(name);
  (*metrics)[code] = m;
  return m;
}

// ---- SSDP ----

std::string uPnPSearch(std::string_view target) {
  return Sprintf("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: %s\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n",
                 target);
}

void Client::sendSSDP(nettype::PacketConn& c, netip::Addr gw) {
  M().upnpSent->Add(1);
  std::string all = uPnPSearch("ssdp:all"), igd = uPnPSearch(kIGDSearch);
  (void)c.WriteToUDPAddrPort(AsBytes(all), netip::AddrPortFrom(gw, upnpPort()));
  (void)c.WriteToUDPAddrPort(AsBytes(all), netip::AddrPortFrom(opts_.ssdpGroup, upnpPort()));
  (void)c.WriteToUDPAddrPort(AsBytes(igd), netip::AddrPortFrom(opts_.ssdpGroup, upnpPort()));
}

Result<uPnPDiscoResponse> parseUPnPDiscoResponse(std::span<const uint8_t> b) {
  std::string_view s = AsText(b);
  auto line = [&s]() -> std::optional<std::string_view> {
    size_t i = s.find('\n');
    if (i == std::string_view::npos) return std::nullopt;
    std::string_view l = s.substr(0, i);
    s.remove_prefix(i + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::optional<std::string_view> status = line();
  if (!status) return NewError("unexpected EOF");
  // "HTTP/1.1 200 OK"
  if (status->rfind("HTTP/", 0) != 0) return Errorf("malformed HTTP response %q", *status);
  size_t sp = status->find(' ');
  if (sp == std::string_view::npos || status->size() < sp + 4) return Errorf("malformed HTTP response %q", *status);
  for (size_t i = sp + 1; i < sp + 4; i++) {
    if ((*status)[i] < '0' || (*status)[i] > '9') return Errorf("malformed HTTP status code %q", status->substr(sp + 1));
  }
  uPnPDiscoResponse r;
  for (;;) {
    std::optional<std::string_view> l = line();
    if (!l) return NewError("unexpected EOF");
    if (l->empty()) break;
    size_t colon = l->find(':');
    if (colon == std::string_view::npos || colon == 0) return Errorf("malformed MIME header line: %s", *l);
    std::string_view name = l->substr(0, colon), value = Trim(l->substr(colon + 1));
    if (EqualFoldASCII(name, "Location")) {
      r.Location = std::string(value);
    } else if (EqualFoldASCII(name, "Server")) {
      r.Server = std::string(value);
    } else if (EqualFoldASCII(name, "USN")) {
      r.USN = std::string(value);
    }
  }
  return r;
}

std::vector<uPnPDiscoResponse> processUPnPResponses(std::vector<uPnPDiscoResponse> v) {
  std::sort(v.begin(), v.end(), [](const uPnPDiscoResponse& a, const uPnPDiscoResponse& b) {
    if (a.USN != b.USN) return a.USN > b.USN;
    if (a.Location != b.Location) return a.Location < b.Location;
    return a.Server < b.Server;
  });
  std::vector<uPnPDiscoResponse> out;
  for (auto& r : v) {
    if (!out.empty() && out.back().Location == r.Location && out.back().Server == r.Server) continue;
    out.push_back(std::move(r));
  }
  return out;
}

void Client::handleUPnPResponse(probeState& ps, std::span<const uint8_t> b, netip::AddrPort src, netip::Addr gw) {
  M().upnpResponse->Add(1);
  if (src.Addr() != gw) {
    // Anyone on the network can answer a multicast search; only the gateway's answers count.
    logf_("UPnP discovery response from %v, but gateway IP is %v", src.Addr(), gw);
    return;
  }
  Result<uPnPDiscoResponse> r = parseUPnPDiscoResponse(b);
  if (!r.ok()) {
    M().upnpParseErr->Add(1);
    logf_("unrecognized UPnP discovery response; ignoring: %v", r.err());
    return;
  }
  M().upnpOK->Add(1);
  vlogf("[v1] UPnP reply %+v, %q", *r, AsText(b));
  ps.res.UPnP = true;
  if (ps.upnpResponses.size() > 10) {
    logf_("too many UPnP responses: skipping");
    return;
  }
  ps.upnpResponses.push_back(std::move(*r));
}

void Client::recordUPnPResponses(probeState& ps) {
  if (!ps.res.UPnP || ps.upnpResponses.empty()) return;
  std::vector<uPnPDiscoResponse> v = processUPnPResponses(std::move(ps.upnpResponses));
  MutexLock l(mu_);
  uPnPSawTime_ = now();
  if (v != uPnPMetas_) {
    logf_("UPnP meta changed: %+v", v);
    uPnPMetas_ = std::move(v);
    M().upnpUpdatedMeta->Add(1);
  }
}

// ---- the device description ----

namespace {

struct DescWalk {
  std::vector<std::string> path;  // element names from the root
  std::string text;
  std::string urlBase;
  upnpRootDevice dev;
  upnpService cur;
  int devices = 0;
  bool inService = false;
};

std::string_view LocalName(const char* n) {
  std::string_view s(n);
  // expat is run without namespace processing; drop any prefix.
  size_t c = s.rfind(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

void XMLCALL StartElement(void* ud, const XML_Char* name, const XML_Char**) {
  auto* w = static_cast<DescWalk*>(ud);
  std::string_view n = LocalName(name);
  w->path.emplace_back(n);
  w->text.clear();
  if (n == "device") w->devices++;
  if (n == "service") {
    w->inService = true;
    w->cur = upnpService{};
  }
}

void XMLCALL EndElement(void* ud, const XML_Char* name) {
  auto* w = static_cast<DescWalk*>(ud);
  std::string_view n = LocalName(name);
  std::string t(Trim(w->text));
  if (w->inService) {
    if (n == "serviceType") w->cur.serviceType = t;
    if (n == "serviceId") w->cur.serviceId = t;
    if (n == "controlURL") w->cur.controlURL = t;
    if (n == "service") {
      w->dev.services.push_back(std::move(w->cur));
      w->inService = false;
    }
  } else if (w->devices == 1 && w->path.size() == 3) {  // root > device > field
    if (n == "friendlyName") w->dev.friendlyName = t;
    if (n == "manufacturer") w->dev.manufacturer = t;
  } else if (n == "URLBase" && w->path.size() == 2) {
    w->urlBase = t;
  }
  if (!w->path.empty()) w->path.pop_back();
  w->text.clear();
}

void XMLCALL CharData(void* ud, const XML_Char* s, int len) {
  auto* w = static_cast<DescWalk*>(ud);
  if (w->text.size() < 4096) w->text.append(s, size_t(len));
}

}  // namespace

Result<upnpRootDevice> parseRootDesc(std::string_view xml, std::string_view location) {
  DescWalk w;
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return NewError("cannot create XML parser");
  XML_SetUserData(p, &w);
  XML_SetElementHandler(p, StartElement, EndElement);
  XML_SetCharacterDataHandler(p, CharData);
  bool ok = true;
  std::string perr;
  // In pieces, since XML_Parse takes an int length.
  while (ok) {
    size_t n = std::min<size_t>(xml.size(), 1 << 20);
    if (XML_Parse(p, xml.data(), int(n), n == xml.size()) == XML_STATUS_ERROR) {
      ok = false;
      perr = XML_ErrorString(XML_GetErrorCode(p));
      break;
    }
    xml.remove_prefix(n);
    if (xml.empty()) break;
  }
  XML_ParserFree(p);
  if (!ok) return Errorf("parsing device description: %s", perr);
  if (w.devices == 0) return NewError("device description has no device");
  Result<http::URL> loc = http::URL::Parse(location);
  if (!loc.ok()) return loc.err();
  http::URL base = *loc;
  if (!w.urlBase.empty()) {
    if (Result<http::URL> b = http::URL::Parse(w.urlBase); b.ok() && b->IsAbs()) base = *b;
  }
  for (auto& s : w.dev.services) {
    // Only HTTP control URLs can be used; others leave the service without one.
    Result<http::URL> ref = http::URL::Parse(s.controlURL);
    http::URL u = ref.ok() ? base.ResolveReference(*ref) : http::URL{};
    s.controlURL = u.Scheme == "http" && !u.Host.empty() ? u.String() : "";
  }
  return w.dev;
}

// ---- the mapping attempt ----

std::shared_ptr<http::Client> Client::upnpHTTPClientLocked() {
  if (uPnPHTTPClient_) return uPnPHTTPClient_;
  netns::DialerPtr dialer = netns::NewDialer(logf_, netMon_);
  auto t = std::make_shared<http::Transport>();
  t->IdleConnTimeout = 2s;
  t->DialContext = [dialer](const Context& ctx, std::string_view network, std::string_view addr) {
    return dialer->DialContext(ctx, network, addr);
  };
  auto c = std::make_shared<http::Client>();
  if (debug_.LogHTTP) {
    class requestLogger final : public http::RoundTripper {
     public:
      requestLogger(Logf logf, std::shared_ptr<http::RoundTripper> next) : logf_(std::move(logf)), next_(std::move(next)) {}
      Result<http::ResponsePtr> RoundTrip(http::Request& req) override {
        int n = ++counter_;
        std::string body;
        if (req.Body) {
          Result<std::string> b = io::ReadAll(*req.Body);
          if (b.ok()) body = *b;
          req.Body = http::StringBody(body);
        }
        logf_("request[%d]: %s %q body=%q", n, req.Method, req.URL.String(), body);
        Result<http::ResponsePtr> resp = next_->RoundTrip(req);
        if (!resp.ok()) {
          logf_("response[%d]: err=%v", n, resp.err());
          return resp;
        }
        Result<std::string> rb = io::ReadAll(*(*resp)->Body);
        if (!rb.ok()) {
          logf_("response[%d]: %d bodyErr=%v", n, (*resp)->StatusCode, rb.err());
          return resp;
        }
        logf_("response[%d]: %d body=%q", n, (*resp)->StatusCode, *rb);
        (*resp)->Body = http::StringBody(*rb);
        return resp;
      }

     private:
      Logf logf_;
      std::shared_ptr<http::RoundTripper> next_;
      std::atomic<int> counter_{0};
    };
    c->Transport = std::make_shared<requestLogger>(logf_, t);
  } else {
    c->Transport = t;
  }
  uPnPHTTPClient_ = c;
  return c;
}

namespace {

struct rootDevFetch {
  std::shared_ptr<const upnpRootDevice> dev;
  std::string loc;
  Error err;
};

// Fetches the description named by a discovery reply, from the gateway's address.
rootDevFetch getUPnPRootDevice(const Context& ctx, const Logf& logf, const DebugKnobs& debug, netip::Addr gw,
                               const uPnPDiscoResponse& meta) {
  if (debug.DisableUPnP() || meta.Location.empty()) return {};
  if (debug.VerboseLogs) logf("fetching %v", meta.Location);
  Result<http::URL> u = http::URL::Parse(meta.Location);
  if (!u.ok()) return {nullptr, "", u.err()};
  Result<netip::AddrPort> ap = netip::ParseAddrPort(u->Host);
  if (!ap.ok()) return {nullptr, "", Errorf("unexpected host %q in %q", u->Host, meta.Location)};
  if (ap->Addr() != gw) {
    logf("UPnP discovered root %q does not match gateway IP %v; repointing at gateway which is assumed to be floating",
         meta.Location, gw);
    u->Host = netip::AddrPortFrom(gw, ap->Port()).String();
  }
  std::string loc = u->String();
  auto [fctx, cancel] = WithTimeout(ctx, 1s);
  struct C {
    CancelFunc& c;
    ~C() { c(); }
  } cc{cancel};
  std::shared_ptr<http::Client> client = UPnPHTTPClientKey().Value(fctx);
  if (!client) client = std::make_shared<http::Client>();
  Result<http::RequestPtr> req = http::NewRequest(fctx, "GET", loc);
  if (!req.ok()) return {nullptr, loc, req.err()};
  Result<http::ResponsePtr> resp = client->Do(*req);
  if (!resp.ok()) return {nullptr, loc, resp.err()};
  Result<std::string> body = io::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if (!body.ok()) return {nullptr, loc, body.err()};
  if ((*resp)->StatusCode != 200) return {nullptr, loc, Errorf("unexpected status code: %d", (*resp)->StatusCode)};
  Result<upnpRootDevice> dev = parseRootDesc(*body, loc);
  if (!dev.ok()) return {nullptr, loc, dev.err()};
  return {std::make_shared<const upnpRootDevice>(std::move(*dev)), loc, {}};
}

struct bestService {
  std::shared_ptr<upnpClient> client;
  netip::Addr external;
};

bool IsPrivateUPnP(netip::Addr a) { return a.IsPrivate(); }

bestService selectBestService(WaitGroup& wg, const Context& ctx, const Logf& logf, const upnpRootDevice& dev,
                              const std::string& loc) {
  std::vector<std::shared_ptr<upnpClient>> clients;
  auto add = [&](Kind k, const char* st) {
    int n = 0;
    for (const auto& s : dev.services) {
      if (s.serviceType == st && !s.controlURL.empty()) {
        clients.push_back(std::make_shared<upnpClient>(wg, k, s.serviceType, s.controlURL));
        n++;
      }
    }
    return n;
  };
  add(Kind::WANIP2, kWANIP2);
  add(Kind::WANIP1, kWANIP1);
  add(Kind::WANPPP1, kWANPPP1);
  M().upnpSelectLegacy->Add(add(Kind::LegacyWANPPP1, kLegacyWANPPP1));
  M().upnpSelectLegacy->Add(add(Kind::LegacyWANIP1, kLegacyWANIP1));
  if (clients.empty()) return {};
  auto took = [&](const bestService& b, const char* method) {
    logf("saw UPnP type %v at %v; %v (%v), method=%s", KindName(b.client->kind()), loc, dev.friendlyName,
         dev.manufacturer, method);
    return b;
  };
  if (clients.size() == 1) {
    M().upnpSelectSingle->Add(1);
    return took({clients[0], {}}, "single");
  }
  M().upnpSelectMultiple->Add(1);
  std::shared_ptr<upnpClient> firstConnected, firstPrivate;
  netip::Addr firstPrivateAddr;
  for (const auto& c : clients) {
    Result<StatusInfo> st = c->GetStatusInfoCtx(ctx);
    if (!st.ok() || (st->status != "Connected" && st->status != "Up")) continue;
    if (!firstConnected) firstConnected = c;
    Result<std::string> ext = c->GetExternalIPAddressCtx(ctx);
    if (!ext.ok()) continue;
    Result<netip::Addr> ip = netip::ParseAddr(*ext);
    if (!ip.ok()) continue;
    if (!IsPrivateUPnP(*ip)) {
      M().upnpSelectExternalPublic->Add(1);
      return took({c, *ip}, "ext-public");
    }
    if (!firstPrivate) {
      firstPrivate = c;
      firstPrivateAddr = *ip;
    }
  }
  if (firstPrivate) {
    M().upnpSelectExternalPrivate->Add(1);
    return took({firstPrivate, firstPrivateAddr}, "ext-private");
  }
  if (firstConnected) {
    M().upnpSelectUp->Add(1);
    return took({firstConnected, {}}, "up");
  }
  M().upnpSelectNone->Add(1);
  return took({clients[0], {}}, "none");
}

Result<uint16_t> addAnyPortMapping(const Context& ctx, upnpClient& c, uint16_t extPort, uint16_t inPort,
                                   const std::string& inClient, Duration lease) {
  if (extPort < 1024) extPort = uint16_t(1024 + crypto::RandomUniform(65534 - 1024 + 1));
  uint32_t secs = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(lease).count());
  return c.AddPortMappingCtx(ctx, extPort, inPort, inClient, secs);
}

struct deviceResult {
  netip::AddrPort external;
  std::shared_ptr<upnpClient> client;
  Error err;
};

deviceResult tryUPnPPortmapWithDevice(WaitGroup& wg, const Context& ctx, const Logf& logf, const DebugKnobs& debug,
                                      netip::AddrPort internal, uint16_t prevPort, const upnpRootDevice& dev,
                                      const std::string& loc) {
  bestService best = selectBestService(wg, ctx, logf, dev, loc);
  if (!best.client) {
    if (debug.VerboseLogs) {
      for (const auto& s : dev.services) {
        logf("unsupported UPnP service: Type=%q ID=%q ControlURL=%q", s.serviceType, s.serviceId, s.controlURL);
      }
    }
    return {{}, nullptr, NewError("no supported UPnP clients")};
  }
  netip::Addr ext = best.external;
  if (!ext.IsValid()) {
    Result<std::string> s = best.client->GetExternalIPAddressCtx(ctx);
    if (debug.VerboseLogs) logf("client.GetExternalIPAddress: %v, %v", s.ok() ? *s : "", s.ok() ? Error() : s.err());
    if (!s.ok()) return {{}, nullptr, s.err()};
    // Gateways without a usable WAN address answer with an empty one (miniupnpd does): the
    // same as the unspecified address.
    Result<netip::Addr> ip = s->empty() ? netip::IPv4Unspecified() : netip::ParseAddr(*s);
    if (!ip.ok()) return {{}, nullptr, ip.err()};
    ext = *ip;
  }
  if (ext.IsUnspecified()) {
    logf("UPnP returned unspecified external IP %v", ext);
    return {{}, nullptr, NewError("UPnP returned unspecified external IP")};
  }
  if (ext.IsLoopback()) {
    logf("UPnP returned loopback external IP %v", ext);
    return {{}, nullptr, NewError("UPnP returned loopback external IP")};
  }
  std::string inClient = internal.Addr().String();
  Result<uint16_t> port = addAnyPortMapping(ctx, *best.client, prevPort, internal.Port(), inClient, 7200s);
  if (debug.VerboseLogs) logf("addAnyPortMapping: %v, err=%q", port.ok() ? *port : 0, port.ok() ? Error() : port.err());
  if (!port.ok()) {
    if (std::optional<int> code = getUPnPErrorCode(port.err())) {
      getUPnPErrorsMetric(*code)->Add(1);
      if (*code == 402 || *code == 725) {
        // The gateway takes only permanent leases.
        port = addAnyPortMapping(ctx, *best.client, prevPort, internal.Port(), inClient, 0s);
        if (debug.VerboseLogs) {
          logf("addAnyPortMapping: errcode=%d retried: port=%v err=%v", *code, port.ok() ? *port : 0,
               port.ok() ? Error() : port.err());
        }
      }
    }
  }
  if (!port.ok()) return {{}, nullptr, port.err()};
  return {netip::AddrPortFrom(ext, *port), best.client, {}};
}

}  // namespace

std::pair<netip::AddrPort, bool> Client::getUPnPPortMapping(const Context& parent, netip::Addr gw,
                                                            netip::AddrPort internal, uint16_t prevPort) {
  disableUPnPKnob.Register();
  if (disableUPnPKnob() || debug_.DisableUPnP()) return {{}, false};
  Time t = now();
  auto um = std::make_shared<upnpMapping>();
  um->gw = gw;
  um->internal = internal;
  std::shared_ptr<upnpMapping> held;
  std::vector<uPnPDiscoResponse> metas;
  Context ctx;
  {
    MutexLock l(mu_);
    held = std::dynamic_pointer_cast<upnpMapping>(mapping_);
    metas = uPnPMetas_;
    ctx = UPnPHTTPClientKey().WithValue(parent, upnpHTTPClientLocked());
  }
  struct step {
    std::shared_ptr<const upnpRootDevice> dev;
    std::string loc;
    std::optional<uPnPDiscoResponse> meta;
  };
  std::vector<step> steps;
  if (held && held->rootDev) steps.push_back({held->rootDev, held->loc, std::nullopt});
  for (auto& m : metas) steps.push_back({nullptr, "", m});
  for (auto& s : steps) {
    if (s.meta) {
      rootDevFetch f = getUPnPRootDevice(ctx, logf_, debug_, gw, *s.meta);
      vlogf("getUPnPRootDevice: loc=%q err=%v", f.loc, f.err);
      if (f.err || !f.dev) continue;
      s.dev = f.dev;
      s.loc = f.loc;
    }
    deviceResult r = tryUPnPPortmapWithDevice(tasks_, ctx, logf_, debug_, internal, prevPort, *s.dev, s.loc);
    if (r.err) continue;
    um->goodUntil = t.Add(2h);
    um->renewAfter = t.Add(1h);
    um->external = r.external;
    um->rootDev = s.dev;
    um->loc = s.loc;
    um->client = r.client;
    MutexLock l(mu_);
    mapping_ = um;
    localPort_ = internal.Port();
    return {um->external, true};
  }
  return {{}, false};
}

}  // namespace hollin::portmapper
