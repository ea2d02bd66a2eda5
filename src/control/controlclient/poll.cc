// The map poll: one MapRequest over the Noise channel, answered by a stream of length-prefixed,
// zstd-compressed MapResponses.

#include <algorithm>

#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/internal.h"
#include "control/controlclient/mapsession.h"
#include "hostinfo/hostinfo.h"
#include "types/logger/stdlog/stdlog.h"
#include "util/clientmetric/clientmetric.h"
#include "util/httpbody/httpbody.h"

namespace hollin::controlclient {

namespace {

struct PollMetrics {
  clientmetric::Metric* requests = clientmetric::NewCounter("controlclient_map_requests");
  clientmetric::Metric* active = clientmetric::NewGauge("controlclient_map_requests_active");
  clientmetric::Metric* lite = clientmetric::NewCounter("controlclient_map_requests_lite");
  clientmetric::Metric* poll = clientmetric::NewCounter("controlclient_map_requests_poll");
  clientmetric::Metric* message = clientmetric::NewCounter("controlclient_map_response_message");
  clientmetric::Metric* ping = clientmetric::NewCounter("controlclient_map_response_ping");
  clientmetric::Metric* keepalive = clientmetric::NewCounter("controlclient_map_response_keepalive");
  clientmetric::Metric* map = clientmetric::NewCounter("controlclient_map_response_map");
  clientmetric::Metric* delta = clientmetric::NewCounter("controlclient_map_response_map_delta");
};
PollMetrics& pm() {
  static PollMetrics m;
  return m;
}

bool ignoreDialPlan() {
  static const bool v = hostinfo::Default().DeviceModel() == "copy-v86";
  return v;
}

constexpr Duration kWatchdog = std::chrono::seconds(120);
// The message buffer a poll keeps between messages; a larger one goes after its message.
constexpr size_t kKeptMapBuffer = 1 << 20;

}  // namespace

Result<std::string> encodeMapRequest(const vellcfg::MapRequest& req) {
  auto j = json::Marshal(req);
  if (j.ok() && devKnobs().DumpNetMaps()) stdlog::Printf("MapRequest: %s", *j);
  return j;
}

Error readMapResponseMessage(io::Reader& r, Bytes& buf) {
  uint8_t hdr[4];
  if (Error e = io::ReadFull(r, hdr)) return e;
  const uint32_t n = uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 24;
  if (n > maxMapResponseMessageSize) {
    return Errorf("map response message size %d exceeds max %d", n, maxMapResponseMessageSize);
  }
  // The length is the sender's claim: the buffer grows with the bytes that arrive (doubling from
  // one chunk), so a header alone costs a chunk, not the announced size.
  constexpr size_t chunk = 64 * 1024;
  buf.clear();
  while (buf.size() < n) {
    const size_t have = buf.size();
    const size_t step = std::min<size_t>(n - have, std::max(chunk, have));
    buf.resize(have + step);
    size_t got = 0;
    if (Error e = io::ReadFull(r, std::span(buf).subspan(have), &got)) {
      buf.resize(have + got);
      return Is(e, io::ErrEOF()) ? io::ErrUnexpectedEOF() : e;
    }
  }
  return {};
}

Error Direct::PollNetMap(const Context& ctx, NetmapUpdater* cb) { return sendMapRequest(ctx, true, cb); }

Error Direct::SendUpdate(const Context& ctx) { return sendMapRequest(ctx, false, nullptr); }

Error Direct::sendMapRequest(const Context& ctx, bool isStreaming, NetmapUpdater* cb) {
  if (panicOnUse) Fatal("tainted client");
  if (isStreaming && !cb) Fatal("cb must be non-nil if isStreaming is true");
  pm().requests->Add(1);
  pm().active->Add(1);
  struct ActiveDone {
    ~ActiveDone() { pm().active->Add(-1); }
  } activeDone;
  (isStreaming ? pm().poll : pm().lite)->Add(1);

  PersistPtr persistAtStart;
  key::MachinePublic serverKey;
  key::DiscoPublic disco;
  vellcfg::Hostinfo hi;
  std::string connHandle, head;
  std::vector<vellcfg::Endpoint> eps;
  {
    MutexLock l(mu);
    persistAtStart = persist;
    serverKey = serverNoiseKey;
    disco = discoPubKey;
    hi = hostInfoLocked();
    connHandle = connectionHandleForTest;
    head = vkaHead;
    if (endpoints) eps = *endpoints;
  }
  std::vector<netip::AddrPort> epAddrs;
  std::vector<vellcfg::EndpointType> epTypes;
  std::string epStrs = "[";
  for (const auto& e : eps) {
    if (!epAddrs.empty()) epStrs += " ";
    epAddrs.push_back(e.Addr);
    epTypes.push_back(e.Type);
    epStrs += Sprintf("%v", e.Addr);
  }
  epStrs += "]";

  if (serverKey.IsZero()) return NewError("control server is too old; no noise key");
  auto mk = getMachinePrivKey();
  if (!mk.ok()) return Errorf("getMachinePrivKey: %w", mk.err());
  if (mk->IsZero()) return NewError("getMachinePrivKey returned zero key");
  const key::NodePrivate nodeKey = persistAtStart ? persistAtStart->PrivateNodeKey : key::NodePrivate();
  if (nodeKey.IsZero()) return NewError("privateNodeKey is zero");
  if (hi.BackendLogID.empty()) return NewError("hostinfo: BackendLogID missing");

  logf("[v1] PollNetMap: stream=%v ep=%v", isStreaming, epStrs);
  const bool verbose = devKnobs().DumpNetMapsVerbose();
  Logf vlogf = verbose ? logf : Discard();

  const key::NodePublic nodePub = nodeKey.Public();
  vellcfg::MapRequest request;
  request.Version = vellcfg::CurrentCapabilityVersion;
  request.KeepAlive = true;
  request.NodeKey = nodePub;
  request.DiscoKey = disco;
  request.Endpoints = std::move(epAddrs);
  request.EndpointTypes = std::move(epTypes);
  request.Stream = isStreaming;
  request.Hostinfo = std::move(hi);
  request.DebugFlags = debugFlags;
  request.OmitPeers = cb == nullptr;
  request.VKAHead = head;
  request.ConnectionHandleForTest = connHandle;
  // The only attestation key kind here reports itself zero, so requests carry no attestation.
  if (health_.RouterHealth()) request.DebugFlags.push_back("warn-router-unhealthy");
  request.DebugFlags = health_.AppendWarnableDebugFlags(std::move(request.DebugFlags));
  if (hostinfo::Default().DisabledEtcAptSource()) request.DebugFlags.push_back("warn-etc-apt-source-disabled");
  request.Compress = "zstd";
  auto body = encodeMapRequest(request);
  if (!body.ok()) {
    vlogf("netmap: encode: %v", body.err());
    return body.err();
  }

  auto [rctx0, cancel] = WithCancel(ctx);
  struct CancelOnReturn {
    CancelFunc c;
    ~CancelOnReturn() { c(); }
  } cancelOnReturn{cancel};
  Context rctx = httpbody::WithMaxSize(rctx0, 0);

  const Time t0 = clock->Now();
  auto nc = getNoiseClient();
  if (!nc.ok()) return Errorf("getNoiseClient: %w", nc.err());
  std::string url = Sprintf("%s/machine/map", serverURL);
  if (auto i = url.find("http:"); i != std::string::npos) url.replace(i, 5, "https:");

  Logf lf = logf;
  CancelFunc cancelReq = cancel;
  Timer watchdog = clock->AfterFunc(kWatchdog, [lf, cancelReq] {
    lf("map response long-poll timed out!");
    cancelReq();
  });
  struct StopOnReturn {
    Timer t;
    ~StopOnReturn() { t.Stop(); }
  } stopWatchdog{watchdog};

  auto req = http::NewRequest(rctx, "POST", url, std::move(*body));
  if (!req.ok()) return req.err();
  cv2021::Client::AddLBHeader(**req, nodePub);
  auto res = (*nc)->Do(*req);
  if (!res.ok()) {
    vlogf("netmap: Do: %v", res.err());
    return res.err();
  }
  http::Response& resp = **res;
  vlogf("netmap: Do = %v after %v", resp.StatusCode, roundMs(clock->Since(t0)));
  struct CloseBody {
    http::Response& r;
    ~CloseBody() {
      if (r.Body) (void)r.Body->Close();
    }
  } closeBody{resp};
  if (resp.StatusCode != 200) {
    httpbody::LimitSizeTo(resp.Body, 1 << 20);
    if (isRateLimitedResponse(resp)) {
      Error rl(parseRateLimitError(resp, clock->Now()));
      return Errorf("initial fetch failed %d: %w", resp.StatusCode, rl);
    }
    std::string text;
    if (resp.Body) {
      if (auto b = io::ReadAll(*resp.Body); b.ok()) text = std::move(*b);
    }
    return Errorf("initial fetch failed %d: %.200s", resp.StatusCode, std::string(TrimSpace(text)));
  }
  health_.NoteMapRequestHeard(&request);
  watchdog.Reset(kWatchdog);

  if (!cb) {
    if (resp.Body) {
      uint8_t sink[4096];
      for (;;) {
        auto n = resp.Body->Read(sink);
        if (!n.ok()) break;
      }
    }
    return {};
  }

  mapSession sess(nodeKey, cb, controlKnobs);
  sess.logf = logf;
  sess.vlogf = vlogf;
  sess.altClock = clock;
  sess.machinePubKey = mk->Public();
  sess.onDebug = [this](const Context& c, const vellcfg::Debug& d) { return handleDebugMessage(c, d); };
  PersistPtr lastPersist = persistAtStart;
  sess.onSelfNodeChanged = [this, &lastPersist](const NetworkMapPtr& nm) {
    MutexLock l(mu);
    if (persist == lastPersist && nm->SelfNode) {
      auto np = persist::Clone(persist.get());
      np->NodeID = nm->SelfNode->StableID;
      if (auto it = nm->UserProfiles.find(static_cast<int64_t>(nm->SelfNode->User)); it != nm->UserProfiles.end()) {
        np->UserProfile = *it->second;
      }
      persist = np;
      lastPersist = persist;
    }
    expiry = nm->SelfKeyExpiry();
  };

  Bytes buf;
  bool gotNonKeepAlive = false;
  std::string lastPopBrowserURL;
  for (int i = 0;; ++i) {
    watchdog.Reset(kWatchdog);
    vlogf("netmap: starting size read after %v (poll %v)", roundMs(clock->Since(t0)), i);
    if (Error e = readMapResponseMessage(*resp.Body, buf)) {
      if (Error ce = rctx.Err()) e = ce;
      vlogf("netmap: message read error after %v: %v", roundMs(clock->Since(t0)), e);
      return e;
    }
    vlogf("netmap: read message of %d bytes after %v", buf.size(), roundMs(clock->Since(t0)));
    vellcfg::MapResponse msg;
    if (Error e = sess.decodeMsg(buf, msg)) {
      vlogf("netmap: decode error: %v", e);
      return e;
    }
    // A rare large message does not keep its buffer for the rest of a long poll.
    if (buf.capacity() > kKeptMapBuffer) Bytes().swap(buf);
    watchdog.Stop();
    pm().message->Add(1);
    if (isStreaming) health_.GotStreamedMapResponse();

    if (msg.PingRequest && isUniquePingRequest(&*msg.PingRequest)) {
      pm().ping->Add(1);
      vellcfg::PingRequest pr = *msg.PingRequest;
      startTask("controlclient.answerPing", [this, pr] { answerPing(pr); });
    }
    if (!msg.PopBrowserURL.empty() && msg.PopBrowserURL != lastPopBrowserURL) {
      lastPopBrowserURL = msg.PopBrowserURL;
      if (popBrowser) {
        logf("netmap: control says to open URL %v; opening...", msg.PopBrowserURL);
        popBrowser(msg.PopBrowserURL);
      } else {
        logf("netmap: control says to open URL %v; no popBrowser func", msg.PopBrowserURL);
      }
    }
    if (msg.ClientVersion) clientVersionPub.Publish(*msg.ClientVersion);
    if (msg.ControlTime && !msg.ControlTime->IsZero()) {
      logf("[v1] controltime: %v", msg.ControlTime->UTC());
      controlTimePub.Publish(ControlTime{controlClientID, *msg.ControlTime});
    }
    vlogf(msg.KeepAlive ? "netmap: got keep-alive" : "netmap: got new map");
    if (msg.ControlDialPlan && !ignoreDialPlan()) {
      if (dialPlan) {
        logf("netmap: got new dial plan from control");
        dialPlan->Store(*msg.ControlDialPlan);
      } else {
        logf("netmap: [unexpected] new dial plan; nowhere to store it");
      }
    }
    if (msg.KeepAlive) {
      pm().keepalive->Add(1);
      continue;
    }
    if (msg.Node) {
      if (auto it = msg.Node->CapMap.find("default-auto-update"); it != msg.Node->CapMap.end() && it->second) {
        for (const auto& v : *it->second) {
          if (v.str() == "true" || v.str() == "false") {
            autoUpdatePub.Publish(AutoUpdate{controlClientID, v.str() == "true"});
          } else {
            logf("netmap: [unexpected] unknown %s in CapMap: %q", "default-auto-update", v.str());
          }
        }
      }
    }
    if (auto [v, ok] = msg.DeprecatedDefaultAutoUpdate.Get(); ok) {
      autoUpdatePub.Publish(AutoUpdate{controlClientID, v});
    }
    pm().map->Add(1);
    if (gotNonKeepAlive) {
      pm().delta->Add(1);
    } else if (!msg.Node) {
      logf("initial MapResponse lacked Node");
      return NewError("initial MapResponse lacked node");
    }
    if (Error e = sess.HandleNonKeepAliveMapResponse(rctx, msg)) return e;
    gotNonKeepAlive = true;
  }
}

}  // namespace hollin::controlclient
