// What the magic socket shows of itself: its part of the node status, user pings, the age of a
// peer's last packet, the probe-size counters and the HTML debug page.
#include <algorithm>
#include <map>

#include "base/io/io.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

namespace {

// Gives the name up to its first dot, so "alpha.example.net" becomes "alpha"; a name without a dot
// is kept whole because find then returns npos. An empty name falls back to the host name, and a
// node without host info gives an empty string.
std::string shortName(const vellcfg::NodeView& n) {
  const std::string& name = n.Name();
  if (!name.empty()) return name.substr(0, name.find('.'));
  return n.Hostinfo().Valid() ? n.Hostinfo().Hostname() : std::string();
}

// The map, its region list and the entry itself may each be null, and any of these gives an empty
// code, which callers take as no code to show.
std::string regionCodeLocked(const std::shared_ptr<const vellcfg::DERPMap>& dm, int region) {
  if (!dm || !dm->Regions) return {};
  auto it = dm->Regions->find(vellcfg::DERPRegionID(region));
  if (it == dm->Regions->end() || !it->second) return {};
  return it->second->RegionCode;
}

// The five characters HTML gives meaning to.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is looked at once, so the ampersands written here are not escaped a
  // second time.
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

// Drops the square brackets around the short form. The debug page uses the result both as a
// heading's id and as the link target for it, so both places must go through this function or the
// links stop matching.
std::string keyShortBare(const key::NodePublic& k) {
  std::string s = k.ShortString();
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

bool addrPortLess(const netip::AddrPort& a, const netip::AddrPort& b) {
  if (int c = a.Addr().Compare(b.Addr()); c != 0) return c < 0;
  return a.Port() < b.Port();
}

// The virtual network id decides only between equal address and port pairs, so paths through one
// relay address stay next to each other when sorted.
bool epAddrLess(const epAddr& a, const epAddr& b) {
  if (a.ap != b.ap) return addrPortLess(a.ap, b.ap);
  return a.vni.Get() < b.vni.Get();
}

// An invalid view is accepted and gives an empty name; the debug page passes one when the peer
// table has no node for an endpoint.
std::string peerDebugName(const vellcfg::NodeView& n) {
  if (!n.Valid()) return {};
  return shortName(n);
}

// Makes one counter per distinct size, on first use: 1360 gives a name ending in "_1360". Lookup
// and creation share one hold of the lock, so two threads that meet a new size together cannot
// both register it. The map is on the heap and never freed, so it stays usable while the process
// exits.
clientmetric::Metric* getPeerMTUsProbedMetric(uint32_t mtu) {
  static Mutex mu;
  static auto* byName = new std::map<std::string, clientmetric::Metric*>();
  const std::string name = "magicsock_recv_disco_peer_mtu_probes_by_mtu_" + std::to_string(mtu);
  MutexLock l(mu);
  auto it = byName->find(name);
  if (it != byName->end()) return it->second;
  clientmetric::Metric* m = clientmetric::NewCounter(name);
  byName->emplace(name, m);
  return m;
}

// Runs with the socket's lock held by UpdateStatus and takes the endpoint's lock inside it. That
// order, socket first and endpoint second, is also the debug page's and must not be turned round.
void endpoint::populatePeerStatus(ipnstate::PeerStatus& ps,
                                  const std::shared_ptr<const vellcfg::DERPMap>& dm) {
  MutexLock l(mu);
  // A relay address carries the region number in its port.
  ps.Relay = regionCodeLocked(dm, derpAddr.Port());
  // A peer that was never sent to reports its relay region and nothing else.
  if (lastSendExt.IsZero()) return;
  const mono::Time n = now();
  // The last send is kept in monotonic time, so its age is taken off the wall clock: a send 3 s
  // ago gives a time 3 s before the wall clock's now.
  ps.LastWrite = clock_->Now().Add(-n.Sub(lastSendExt));
  ps.Active = n.Sub(lastSendExt) < sessionActiveTimeout;
  // A path is shown only while it alone carries the traffic: trusted, the relay left out.
  auto [udp, derp, ping] = addrForSendLocked(n);
  (void)ping;
  if (!udp.ap.IsValid() || derp.IsValid()) return;
  // At most one of the two fields is filled, so a reader can tell a path through a peer relay from
  // a direct one.
  if (udp.vni.IsSet()) {
    ps.PeerRelay = udp.String();
  } else {
    ps.CurAddr = udp.ap.String();
  }
}

// Holds the socket's lock for the whole call, including both the self callback and the walk over
// the peers.
void Conn::UpdateStatus(ipnstate::StatusBuilder& sb) {
  MutexLock l(mu);
  std::vector<std::string> addrs;
  addrs.reserve(lastEndpoints.size());
  for (const auto& e : lastEndpoints) addrs.push_back(e.Addr.String());
  const std::string code = myDerp != 0 ? regionCodeLocked(derpMap, myDerp) : std::string();
  sb.MutateSelfStatus([&](ipnstate::PeerStatus& ss) {
    ss.Addrs = std::move(addrs);
    // With no home region, or one missing from the map, the relay already in the status is left as
    // it was.
    if (!code.empty()) ss.Relay = code;
  });
  if (!sb.WantPeers) return;
  // Taken here, where the analysis sees mu held; the callback below runs under it too.
  const std::shared_ptr<const vellcfg::DERPMap> dm = derpMap;
  peers.forEachEndpoint([&](endpoint* ep) {
    auto ps = std::make_shared<ipnstate::PeerStatus>();
    ps->InMagicSock = true;
    ep->populatePeerStatus(*ps, dm);
    sb.AddPeer(ep->publicKey(), std::move(ps));
  });
}

// The two early failures call cb before returning, with the socket's lock still held. Otherwise
// the endpoint takes over both the result and the callback.
void Conn::Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
                PingCallback cb) {
  MutexLock l(mu);
  if (privateKey_.IsZero()) {
    res.Err = "local corvaned stopped";
    cb(res);
    return;
  }
  if (peer.Addresses().Len() > 0) res.NodeIP = peer.Addresses().At(0).Addr().String();
  res.NodeName = shortName(peer);
  // A zero key is not looked up and ends as an unknown peer.
  endpoint* ep = peer.Key().IsZero() ? nullptr : peers.endpointForNodeKey(peer.Key());
  if (ep == nullptr) {
    res.Err = "unknown peer";
    cb(res);
    return;
  }
  ep->discoPing(std::move(res), size, std::move(cb));
}

Result<std::vector<EndpointChange>> Conn::GetEndpointChanges(const vellcfg::NodeView& peer) {
  // Declared outside the block so the handle outlives the lock; the entries are read after the
  // lock is released.
  ringlog::RingLog<EndpointChange> log;
  {
    MutexLock l(mu);
    if (privateKey_.IsZero()) return NewError("corvaned stopped");
    endpoint* ep = peer.Key().IsZero() ? nullptr : peers.endpointForNodeKey(peer.Key());
    if (ep == nullptr) return NewError("unknown peer");
    // The log shares its state: read outside the socket's lock.
    log = ep->debugUpdates();
  }
  return log.GetAll();
}

// Fills one of three descriptions of the path: relay region, peer relay or plain address. The
// relay test comes first because under the magic address the port is a region number: port 7 there
// means region 7, not a UDP port.
void Conn::populateCLIPingResponseLocked(ipnstate::PingResult& res, Duration latency,
                                         const epAddr& ep) {
  // Fractional seconds: 250 ms becomes 0.25.
  res.LatencySeconds = std::chrono::duration<double>(latency).count();
  if (ep.ap.Addr() == DerpMagicIPAddr) {
    res.DERPRegionID = vellcfg::DERPRegionID(ep.ap.Port());
    res.DERPRegionCode = regionCodeLocked(derpMap, ep.ap.Port());
    return;
  }
  if (ep.vni.IsSet()) {
    res.PeerRelay = ep.String();
  } else {
    res.Endpoint = ep.ap.String();
  }
}

// Answers "never" for a zero key, an unknown peer and a peer not heard from yet. Otherwise it
// gives the age rounded to whole seconds, so 1.6 s reads as 2 s.
std::string Conn::LastRecvActivityOfNodeKey(const key::NodePublic& nk) {
  MutexLock l(mu);
  endpoint* ep = nk.IsZero() ? nullptr : peers.endpointForNodeKey(nk);
  if (ep == nullptr) return "never";
  // An atomic holding a monotonic time, so the endpoint's own lock is not needed; zero means
  // nothing was received.
  const int64_t last = ep->lastRecvWG.load();
  if (last == 0) return "never";
  const Duration d = monoNow().Sub(mono::Time(last));
  return FormatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// ---- the debug page ----

namespace {

// Both times must come from the monotonic clock; a zero time prints as a dash.
std::string ago(mono::Time now, mono::Time t) {
  if (t.IsZero()) return "-";
  return FormatDuration(std::chrono::round<std::chrono::milliseconds>(now.Sub(t)));
}

void printEndpointHTML(std::string& out, endpoint* ep, mono::Time now, Time wallNow)
    HOLLIN_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock l(ep->mu);
  // An endpoint without traffic in either direction gets only the heading its caller wrote.
  if (ep->lastSendExt.IsZero() && ep->lastRecvWG.load() == 0) return;
  // The last figure is how long the best address stays trusted, so it turns negative once that
  // trust has run out.
  out += Sprintf("<p>Best: <b>%+v</b>, %v ago (for %v)</p>\n", ep->bestAddr.String(),
                 ago(now, ep->bestAddrAt),
                 FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                     ep->trustBestAddrUntil.Sub(now))));
  out += Sprintf("<p>heartbeating: %v</p>\n", ep->heartbeatRunning());
  out += Sprintf("<p>lastSend: %v ago</p>\n", ago(now, ep->lastSendExt));
  out += Sprintf("<p>lastFullPing: %v ago</p>\n", ago(now, ep->lastFullPing));
  out += "<p>Endpoints:</p><ul>";
  std::vector<netip::AddrPort> aps;
  for (const auto& [ap, st] : ep->endpointStateMap) aps.push_back(ap);
  // Sorting a copy of the keys keeps the list in the same order from one page load to the next.
  std::sort(aps.begin(), aps.end(), addrPortLess);
  for (const auto& ap : aps) {
    const endpointState& st = *ep->endpointStateMap.at(ap);
    // A best path with a network id runs through a relay, so it does not mark a direct address as
    // best even when address and port are equal.
    if (ep->bestAddr.ep.ap == ap && !ep->bestAddr.ep.vni.IsSet()) {
      out += Sprintf("<li><b>%s</b>: (best)<ul>", ap.String());
    } else {
      out += Sprintf("<li>%s: ...<ul>", ap.String());
    }
    out += "\n";
    out += Sprintf("<li>lastPing: %v ago</li>\n", ago(now, st.lastPing));
    if (st.lastGotPing.IsZero()) {
      out += "<li>disco-learned-at: -</li>\n";
    } else {
      // This time is a wall time, unlike its neighbours, which is why the function takes both
      // clocks.
      out += Sprintf("<li>disco-learned-at: %v ago</li>\n",
                     FormatDuration(std::chrono::round<std::chrono::seconds>(
                         wallNow.Sub(st.lastGotPing))));
    }
    out += Sprintf("<li>callMeMaybeTime: %v</li>\n", st.callMeMaybeTime);
    const size_t n = st.recentPongs.size();
    for (size_t i = 0; i < std::min<size_t>(5, n); ++i) {
      // Walks the ring backwards from the index in recentPong, at most five entries. Adding n
      // first keeps the unsigned subtraction from wrapping: with 8 entries and index 1 it visits
      // 1, 0, 7, 6, 5. An empty ring never reaches the modulo.
      const pongReply& pr = st.recentPongs[(st.recentPong + n - i) % n];
      // Latency is rounded to tenths of a millisecond, so 1.23 ms shows as 1.2 ms.
      out += Sprintf("<li>pong %v ago: in %v, from %v src %v</li>\n", ago(now, pr.pongAt),
                     FormatDuration(std::chrono::round<std::chrono::duration<int64_t, std::ratio<1, 10000>>>(
                         pr.latency)),
                     pr.from, pr.pongSrc);
    }
    out += "</ul></li>\n";
  }
  out += "</ul>";
}

}  // namespace

// Builds the whole page in a string under the socket's lock and writes it after the lock is
// released, so a slow reader of the page does not hold up the socket.
void Conn::ServeHTTPDebug(http::ResponseWriter& w, const http::Request&) {
  std::string out;
  {
    MutexLock l(mu);
    // Both clocks are read once, so the ages on one page are measured from the same moment.
    const mono::Time now = monoNow();
    const Time wallNow = clock_->Now();
    out += "<h1>magicsock</h1>";
    out += "<h2 id=derp><a href=#derp>#</a> DERP</h2><ul>";
    if (derpMap) {
      auto conns = debugDerpConnsLocked();
      std::sort(conns.begin(), conns.end(),
                [](const debugDerpConn& a, const debugDerpConn& b) { return a.region < b.region; });
      for (const auto& dc : conns) {
        // Leaves out connections whose region is gone from the map or null. The count check must
        // stay ahead of at, which throws on a missing key.
        if (!derpMap->Regions || !derpMap->Regions->count(vellcfg::DERPRegionID(dc.region)) ||
            !derpMap->Regions->at(vellcfg::DERPRegionID(dc.region))) {
          continue;
        }
        out += Sprintf("<li>%s %d - %v: created %v ago, write %v ago</li>\n",
                       dc.region == myDerp ? "\U0001F3E0" : "", dc.region,
                       htmlEscape(regionCodeLocked(derpMap, dc.region)),
                       FormatDuration(std::chrono::round<std::chrono::seconds>(now.Sub(dc.created))),
                       FormatDuration(std::chrono::round<std::chrono::seconds>(now.Sub(dc.lastWrite))));
      }
    }
    out += "</ul>\n";

    out += "<h2 id=ipport><a href=#ipport>#</a> ip:port to endpoint</h2><ul>";
    std::vector<std::pair<epAddr, key::NodePublic>> byAddr;
    peers.byEpAddr.forEach([&](const epAddr& a, const peerRef& r) {
      if (r.ep) byAddr.emplace_back(a, r.ep->publicKey());
    });
    std::sort(byAddr.begin(), byAddr.end(),
              [](const auto& a, const auto& b) { return epAddrLess(a.first, b.first); });
    for (const auto& [a, k] : byAddr) {
      out += Sprintf("<li>%v: <a href='#%v'>%v</a></li>\n", a.String(), keyShortBare(k),
                     k.ShortString());
    }
    out += "</ul>\n";

    out += "<h2 id=bykey><a href=#bykey>#</a> endpoints by key</h2>";
    std::vector<endpoint*> eps;
    peers.forEachEndpoint([&](endpoint* ep) { eps.push_back(ep); });
    // Ordered by raw key bytes, which do not change when a peer is renamed or moves.
    std::sort(eps.begin(), eps.end(), [](endpoint* a, endpoint* b) {
      return a->publicKey().Raw32() < b->publicKey().Raw32();
    });
    for (endpoint* ep : eps) {
      const key::NodePublic& k = ep->publicKey();
      vellcfg::NodeView node;
      if (auto it = peersByID.find(ep->nodeID()); it != peersByID.end()) node = it->second;
      out += Sprintf("<h3 id=%v><a href='#%v'>%v</a> - %s</h3>\n", keyShortBare(k),
                     keyShortBare(k), k.ShortString(), htmlEscape(peerDebugName(node)));
      printEndpointHTML(out, ep, now, wallNow);
    }
  }
  // The header has to be set before the first byte of the body goes out.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  (void)io::WriteString(w, out);
}

// Returns connections in the order of the underlying map; the page sorts them by region itself.
std::vector<Conn::debugDerpConn> Conn::debugDerpConnsLocked() {
  std::vector<debugDerpConn> out;
  if (!activeDerps) return out;
  // The connections keep wall times; the page measures in monotonic time.
  const mono::Time now = monoNow();
  const Time wall = clock_->Now();
  // Carries a wall time over by its age: a connection made 10 s before the wall reading becomes
  // the monotonic now less 10 s. Zero stays zero rather than turning into a huge age.
  auto mono = [&](const Time& t) { return t.IsZero() ? mono::Time() : now.Add(-wall.Sub(t)); };
  for (const auto& [region, ad] : *activeDerps) {
    // A connection that has not been written to has no last write and is given the zero time.
    out.push_back(debugDerpConn{region, mono(ad.createTime),
                                mono(ad.lastWrite ? *ad.lastWrite : Time())});
  }
  return out;
}

// ---- metrics ----

void Conn::deregisterMetrics() { unregisterMetricsRecord(*metrics_); }

}  // namespace hollin::magicsock
