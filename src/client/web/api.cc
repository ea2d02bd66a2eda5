/*
 * Answers the web interface's JSON requests by calling the local daemon through lc_. serveAPI
 * first resolves who is calling: setPeer stores the caller's capabilities in the request context,
 * getPeer reads them back, and the two handlers that edit preferences check them before writing.
 * The session handlers report, start or await a browser login. serveLoginAPI offers a smaller set
 * of routes, among them serveCorvaneUp, which starts the node in a background task and watches the
 * notification stream for the outcome. JSON bodies pass through readJSONBody, which caps their
 * size.
 */
#include <algorithm>

#include "base/netip/netip.h"
#include "client/web/web.h"
#include "cvweb/cvweb.h"
#include "envknob/featureknob/featureknob.h"
#include "feature/feature.h"
#include "net/cvaddr/cvaddr.h"
#include "net/netutil/netutil.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "version/version.h"

#ifndef HOLLIN_WEB_LICENSES_URL
#define HOLLIN_WEB_LICENSES_URL ""
#endif

namespace hollin::web {
namespace {

// setPeer and getPeer must use the same key object, so both obtain it here.
const ContextKey<peerCapabilities>& peerCapsKey() {
  static const ContextKey<peerCapabilities> k{"peer-capabilities"};
  return k;
}

struct viewerIdentity {
  std::string LoginName;
  std::string NodeName;
  std::string NodeIP;
  std::string ProfilePicURL;
  std::map<std::string, bool> Capabilities;
  HOLLIN_RECORD(viewerIdentity, "web.viewerIdentity", HOLLIN_FIELD(LoginName, json::Key("loginName")),
                HOLLIN_FIELD(NodeName, json::Key("nodeName")), HOLLIN_FIELD(NodeIP, json::Key("nodeIP")),
                HOLLIN_FIELD(ProfilePicURL, json::Key("profilePicUrl"), json::OmitEmpty),
                HOLLIN_FIELD(Capabilities, json::Key("capabilities")))
};

struct authResponse {
  std::string ServerMode;
  bool Authorized = false;
  // Stays unset when the caller could not be identified, so the field is left out of the reply.
  std::optional<viewerIdentity> ViewerIdentity;
  bool NeedsSynoAuth = false;
  HOLLIN_RECORD(authResponse, "web.authResponse", HOLLIN_FIELD(ServerMode, json::Key("serverMode")),
                HOLLIN_FIELD(Authorized, json::Key("authorized")),
                HOLLIN_FIELD(ViewerIdentity, json::Key("viewerIdentity"), json::OmitEmpty),
                HOLLIN_FIELD(NeedsSynoAuth, json::Key("needsSynoAuth"), json::OmitEmpty))
};

struct newSessionAuthResponse {
  std::string AuthURL;
  HOLLIN_RECORD(newSessionAuthResponse, "web.newSessionAuthResponse",
                HOLLIN_FIELD(AuthURL, json::Key("authUrl"), json::OmitEmpty))
};

struct exitNode {
  vellcfg::StableNodeID ID;
  std::string Name;
  std::optional<vellcfg::Location> Location;
  bool Online = false;
  HOLLIN_RECORD(exitNode, "web.exitNode", HOLLIN_FIELD(ID), HOLLIN_FIELD(Name), HOLLIN_FIELD(Location),
                HOLLIN_FIELD(Online))
};

struct subnetRoute {
  std::string Route;
  bool Approved = false;
  HOLLIN_RECORD(subnetRoute, "web.subnetRoute", HOLLIN_FIELD(Route), HOLLIN_FIELD(Approved))
};

struct nodeData {
  std::string ID;
  std::string Status;
  std::string DeviceName;
  std::string VellnetName;
  std::string DomainName;
  std::string IPv4;
  std::string IPv6;
  std::string OS;
  std::string IPNVersion;
  vellcfg::UserProfile Profile;
  bool IsTagged = false;
  std::optional<std::vector<std::string>> Tags;
  std::string KeyExpiry;
  bool KeyExpired = false;
  bool TUNMode = false;
  bool IsSynology = false;
  int DSMVersion = 0;
  bool IsUnraid = false;
  std::string UnraidToken;
  std::string URLPrefix;
  std::optional<exitNode> UsingExitNode;
  bool AdvertisingExitNode = false;
  bool AdvertisingExitNodeApproved = false;
  // Holds subnet routes only; default routes are reported through AdvertisingExitNode instead.
  std::optional<std::vector<subnetRoute>> AdvertisedRoutes;
  bool RunningSSHServer = false;
  std::optional<vellcfg::ClientVersion> ClientVersion;
  bool ACLAllowsAnyIncomingTraffic = false;
  std::string ControlAdminURL;
  std::string LicensesURL;
  std::map<std::string, bool> Features;
  HOLLIN_RECORD(nodeData, "web.nodeData", HOLLIN_FIELD(ID), HOLLIN_FIELD(Status), HOLLIN_FIELD(DeviceName),
                HOLLIN_FIELD(VellnetName), HOLLIN_FIELD(DomainName), HOLLIN_FIELD(IPv4), HOLLIN_FIELD(IPv6),
                HOLLIN_FIELD(OS), HOLLIN_FIELD(IPNVersion), HOLLIN_FIELD(Profile), HOLLIN_FIELD(IsTagged),
                HOLLIN_FIELD(Tags), HOLLIN_FIELD(KeyExpiry), HOLLIN_FIELD(KeyExpired), HOLLIN_FIELD(TUNMode),
                HOLLIN_FIELD(IsSynology), HOLLIN_FIELD(DSMVersion), HOLLIN_FIELD(IsUnraid),
                HOLLIN_FIELD(UnraidToken), HOLLIN_FIELD(URLPrefix), HOLLIN_FIELD(UsingExitNode),
                HOLLIN_FIELD(AdvertisingExitNode), HOLLIN_FIELD(AdvertisingExitNodeApproved),
                HOLLIN_FIELD(AdvertisedRoutes), HOLLIN_FIELD(RunningSSHServer), HOLLIN_FIELD(ClientVersion),
                HOLLIN_FIELD(ACLAllowsAnyIncomingTraffic), HOLLIN_FIELD(ControlAdminURL),
                HOLLIN_FIELD(LicensesURL), HOLLIN_FIELD(Features))
};

// The two Set flags say which half of the request counts. SetExitNode covers UseExitNode and
// AdvertiseExitNode, SetRoutes covers AdvertiseRoutes; values without their flag are ignored.
struct postRoutesRequest {
  bool SetExitNode = false;
  bool SetRoutes = false;
  vellcfg::StableNodeID UseExitNode;
  bool AdvertiseExitNode = false;
  std::vector<std::string> AdvertiseRoutes;
  HOLLIN_RECORD(postRoutesRequest, "web.postRoutesRequest", HOLLIN_FIELD(SetExitNode), HOLLIN_FIELD(SetRoutes),
                HOLLIN_FIELD(UseExitNode), HOLLIN_FIELD(AdvertiseExitNode), HOLLIN_FIELD(AdvertiseRoutes))
};

// Lists the preferences a browser may change through serveUpdatePrefs. A new one needs a field
// here, a capability check and a copy into ipn::MaskedPrefs.
struct maskedPrefs {
  bool RunSSHSet = false;
  bool RunSSH = false;
  HOLLIN_RECORD(maskedPrefs, "web.maskedPrefs", HOLLIN_FIELD(RunSSHSet), HOLLIN_FIELD(RunSSH))
};

struct corvaneUpOptions {
  bool Reauthenticate = false;
  std::string ControlURL;
  std::string AuthKey;
  HOLLIN_RECORD(corvaneUpOptions, "web.corvaneUpOptions", HOLLIN_FIELD(Reauthenticate), HOLLIN_FIELD(ControlURL),
                HOLLIN_FIELD(AuthKey))
};

struct errBody {
  std::string error;
  HOLLIN_RECORD(errBody, "web.errBody", HOLLIN_FIELD(error))
};

struct urlBody {
  std::string url;
  HOLLIN_RECORD(urlBody, "web.urlBody", HOLLIN_FIELD(url))
};

bool isExitRoute(const netip::Prefix& p) { return p.Bits() == 0; }

// "box.example" gives "box". Without a dot, find returns npos and the whole name is kept.
std::string firstLabel(std::string_view dns) { return std::string(dns.substr(0, dns.find('.'))); }

}  // namespace

// A request that did not go through setPeer yields default-constructed capabilities, not an error.
peerCapabilities Server::getPeer(const http::Request& r) {
  const peerCapabilities* c = r.Context().Value(peerCapsKey());
  return c ? *c : peerCapabilities{};
}

// Combines the node's own status with the identity behind the remote address. The capabilities are
// attached to a new request and r is left unchanged, so later handlers must be given the returned
// one.
Result<std::shared_ptr<http::Request>> Server::setPeer(http::Request& r) {
  auto st = lc_->StatusWithoutPeers(r.Context());
  if (!st.ok()) return st.err();
  auto who = lc_->WhoIs(r.Context(), r.RemoteAddr);
  if (!who.ok()) return who.err();
  auto caps = toPeerCapabilities(st->get(), who->get());
  if (!caps.ok()) return caps.err();
  return r.WithContext(WithValue(r.Context(), peerCapsKey(), *caps));
}

// Tells the browser who it is and whether it may manage the node. Being only a viewer is a normal
// answer: the known refusal reasons choose a counter and still get a 200 with Authorized false.
void Server::serveAPIAuth(http::ResponseWriter& w, http::Request& r) {
  authResponse resp;
  resp.ServerMode = mode_;
  auto lk = getSession(r);
  peerCapabilities caps;
  if (lk.whois) {
    auto c = toPeerCapabilities(lk.status.get(), lk.whois.get());
    if (!c.ok()) {
      http::ReplyError(w, c.err().Message(), 500);
      return;
    }
    caps = *c;
    viewerIdentity vi;
    if (lk.whois->UserProfile) {
      vi.LoginName = lk.whois->UserProfile->LoginName;
      vi.ProfilePicURL = lk.whois->UserProfile->ProfilePicURL;
    }
    if (lk.whois->Node) {
      vi.NodeName = lk.whois->Node->Name;
      if (lk.whois->Node->Addresses && !lk.whois->Node->Addresses->empty()) {
        vi.NodeIP = (*lk.whois->Node->Addresses)[0].Addr().String();
      }
    }
    // Only granted features are entered; a missing name means the viewer may not edit it.
    for (const auto& f : caps.caps) vi.Capabilities[f] = true;
    resp.ViewerIdentity = vi;
  }
  Error serr = lk.err;
  // A login still in progress is awaited before answering, so this request can take a while. A
  // failed lookup skips the wait.
  if (!serr && lk.session && lk.session->PendingAuth) serr = awaitUserAuth(r.Context(), *lk.session);
  // Compares the viewer's node with this one. When either side is unknown the viewer counts as
  // local; the value affects the choice of counter and nothing else.
  bool local = !lk.whois || !lk.whois->Node || !lk.status || !lk.status->Self ||
               lk.whois->Node->StableID == lk.status->Self->ID;
  std::string counter;
  if (serr && Is(serr, errNotUsingCorvane())) {
    counter = "web_client_viewing_local";
  } else if (serr && Is(serr, errNotOwner())) {
    counter = "web_client_viewing_not_owner";
  } else if (serr && Is(serr, errTaggedLocalSource())) {
    counter = "web_client_viewing_local_tag";
  } else if (serr && Is(serr, errTaggedRemoteSource())) {
    counter = "web_client_viewing_remote_tag";
  } else if (serr && !Is(serr, errNoSession())) {
    http::ReplyError(w, serr.Message(), 500);
    return;
  } else {
    // A completed wait stored a changed copy: read it back.
    std::optional<browserSession> s = lk.session ? loadSession(lk.session->ID) : std::nullopt;
    if (!serr && s && s->isAuthorized(timeNow_())) {
      counter = local ? "web_client_managing_local" : "web_client_managing_remote";
      // A valid session is not enough: a viewer without a single capability is still reported as
      // not authorized.
      resp.Authorized = !caps.isEmpty();
    } else {
      counter = local ? "web_client_viewing_local" : "web_client_viewing_remote";
    }
  }
  (void)lc_->IncrementCounter(r.Context(), counter, 1);
  writeJSON(w, resp);
}

void Server::serveAPIAuthSessionNew(http::ResponseWriter& w, http::Request& r) {
  auto lk = getSession(r);
  // Having no session is the expected case here, so that error alone does not stop the request.
  if (lk.err && !Is(lk.err, errNoSession())) {
    http::ReplyError(w, lk.err.Message(), 401);
    return;
  }
  // An existing session is answered with its own URL, so asking twice does not create a second
  // login.
  if (lk.session) {
    writeJSON(w, newSessionAuthResponse{lk.session->AuthURL});
    return;
  }
  auto s = newSession(r.Context(), lk.whois ? *lk.whois : apitype::WhoIsResponse{});
  if (!s.ok()) {
    http::ReplyError(w, s.err().Message(), 500);
    return;
  }
  // The cookie is a response header and must be set before writeJSON begins the body.
  setSessionCookie(w, *s);
  writeJSON(w, newSessionAuthResponse{s->AuthURL});
}

// Holds the request open until the login finishes. Here a missing session is an error too, and the
// code below relies on getSession supplying a session whenever it reports none.
void Server::serveAPIAuthSessionWait(http::ResponseWriter& w, http::Request& r) {
  auto lk = getSession(r);
  if (lk.err) {
    http::ReplyError(w, lk.err.Message(), 401);
    return;
  }
  if (lk.session->isAuthorized(timeNow_())) {
    w.WriteHeader(200);
    return;
  }
  if (Error e = awaitUserAuth(r.Context(), *lk.session)) {
    http::ReplyError(w, e.Message(), 401);
    return;
  }
  w.WriteHeader(200);
}

// Gathers the state shown on the main page from several daemon calls. Status and preferences are
// required, and their failure is a 500. Filter rules, the update check and profiles are extras:
// when one fails, its fields stay at their defaults or come from the status.
void Server::serveGetNodeData(http::ResponseWriter& w, http::Request& r) {
  auto st = lc_->Status(r.Context());
  if (!st.ok()) {
    http::ReplyError(w, st.err().Message(), 500);
    return;
  }
  auto prefs = lc_->GetPrefs(r.Context());
  if (!prefs.ok()) {
    http::ReplyError(w, prefs.err().Message(), 500);
    return;
  }
  auto rules = lc_->DebugPacketFilterRules(r.Context());
  const ipnstate::Status& s = **st;
  const ipn::Prefs& p = **prefs;
  nodeData d;
  netip::Addr v4, v6;
  selfNodeAddresses(r, s, v4, v6);
  // An address family the node lacks leaves its Addr invalid and the field empty.
  if (v4.IsValid()) d.IPv4 = v4.String();
  if (v6.IsValid()) d.IPv6 = v6.String();
  d.Status = s.BackendState;
  // Keeps the part before the first hyphen: "1.2.3-dev" becomes "1.2.3". A version without one is
  // kept whole.
  d.IPNVersion = s.Version.substr(0, s.Version.find('-'));
  d.TUNMode = s.TUN;
  d.URLPrefix = pathPrefix_;
  while (!d.URLPrefix.empty() && d.URLPrefix.back() == '/') {
    d.URLPrefix.pop_back();
    break;
  }
  d.LicensesURL = HOLLIN_WEB_LICENSES_URL;
  if (s.Self) {
    const auto& self = *s.Self;
    d.ID = self.ID.String();
    d.DeviceName = firstLabel(self.DNSName);
    d.OS = self.OS;
    // A user missing from the status map leaves the profile empty.
    if (auto it = s.User.find(static_cast<int64_t>(self.UserID)); it != s.User.end()) d.Profile = it->second;
    d.IsTagged = self.Tags && !self.Tags->empty();
    if (d.IsTagged) d.Tags = self.Tags;
    if (self.KeyExpiry && !self.KeyExpiry->IsZero()) d.KeyExpiry = self.KeyExpiry->FormatRFC3339();
    d.KeyExpired = self.Expired;
    if (self.AllowedIPs) {
      // A default route among the allowed addresses means the offer to be an exit node was
      // accepted; one of either family is enough.
      for (const auto& a : *self.AllowedIPs) {
        if (isExitRoute(a)) d.AdvertisingExitNodeApproved = true;
      }
    }
  }
  if (p.AdvertiseRoutes) {
    for (const auto& a : *p.AdvertiseRoutes) {
      if (isExitRoute(a)) {
        d.AdvertisingExitNode = true;
        continue;
      }
      bool approved = false;
      if (s.Self && s.Self->AllowedIPs) {
        approved = std::find(s.Self->AllowedIPs->begin(), s.Self->AllowedIPs->end(), a) != s.Self->AllowedIPs->end();
      }
      if (!d.AdvertisedRoutes) d.AdvertisedRoutes.emplace();
      d.AdvertisedRoutes->push_back({a.String(), approved});
    }
  }
  d.RunningSSHServer = p.RunSSH;
  if (rules.ok()) {
    for (const auto& rule : *rules) {
      for (const auto& dst : rule.DstPorts) {
        // One destination range containing 5252 sets the flag, whatever the rule's sources or
        // addresses: 0-65535 does, 1-1024 does not.
        if (dst.Ports.First <= 5252 && 5252 <= dst.Ports.Last) d.ACLAllowsAnyIncomingTraffic = true;
      }
    }
  }
  if (auto cv = lc_->CheckUpdate(r.Context()); cv.ok()) {
    d.ClientVersion = *cv;
  } else {
    logf_("could not check for updates: %v", cv.err());
  }
  local::ProfileStatusResult ps;
  if (Error e = lc_->ProfileStatus(r.Context(), ps); !e) {
    d.VellnetName = ps.Current.NetworkProfile.QuillDNSName;
    d.DomainName = ps.Current.NetworkProfile.DisplayName.empty() ? ps.Current.NetworkProfile.DomainName
                                                                 : ps.Current.NetworkProfile.DisplayName;
  } else {
    logf_("error fetching profiles: %v", e);
    // The status carries similar names, so the page can still show them when the profiles cannot
    // be read.
    if (s.CurrentVellnet) {
      d.VellnetName = s.CurrentVellnet->QuillDNSSuffix;
      d.DomainName = s.CurrentVellnet->Name;
    }
  }
  if (s.ExitNodeStatus) {
    exitNode en;
    en.ID = s.ExitNodeStatus->ID;
    en.Online = s.ExitNodeStatus->Online;
    // The exit node status has no name, so the peer with the same ID supplies name and location.
    // If none matches, the name falls back to the first address and then to the ID.
    for (const auto& [k, peer] : s.Peer) {
      if (peer && peer->ID == en.ID) {
        en.Name = peer->DNSName;
        en.Location = peer->Location;
      }
    }
    if (en.Name.empty()) {
      if (s.ExitNodeStatus->CorvaneIPs && !s.ExitNodeStatus->CorvaneIPs->empty()) {
        en.Name = (*s.ExitNodeStatus->CorvaneIPs)[0].Addr().String();
      } else {
        en.Name = en.ID.String();
      }
    }
    d.UsingExitNode = en;
  }
  d.ControlAdminURL = p.AdminPageURL(policyclient::Get());
  // The two knob functions return an error when the feature is unavailable, hence the negation: no
  // error means true.
  d.Features = {{"advertise-exit-node", true},
                {"advertise-routes", true},
                {"use-exit-node", !featureknob::CanUseExitNode()},
                {"ssh", !featureknob::CanRunCorvaneSSH()},
                {"auto-update", version::IsUnstableBuild() && feature::CanAutoUpdate()}};
  writeJSON(w, d);
}

void Server::serveGetExitNodes(http::ResponseWriter& w, http::Request& r) {
  auto st = lc_->Status(r.Context());
  if (!st.ok()) {
    http::ReplyError(w, st.err().Message(), 500);
    return;
  }
  // Created with the first match, so a network without exit nodes writes an unset value and not an
  // empty list.
  std::optional<std::vector<exitNode>> out;
  for (const auto& [k, peer] : (*st)->Peer) {
    if (!peer || !peer->ExitNodeOption) continue;
    if (!out) out.emplace();
    out->push_back({peer->ID, peer->DNSName, peer->Location, peer->Online});
  }
  writeJSON(w, out);
}

void Server::serveDeviceDetailsClick(http::ResponseWriter& w, http::Request& r) {
  (void)lc_->IncrementCounter(r.Context(), "web_client_device_details_click", 1);
  w.WriteHeader(200);
  (void)io::WriteString(w, "{}");
}

// Applies a change of exit node, of subnet routes, or of both. Both permission checks come before
// the daemon is contacted, so a request refused for one half does not apply the other.
Error Server::servePostRoutes(const Context& ctx, const peerCapabilities& caps, std::string_view body) {
  postRoutesRequest req;
  if (Error e = json::Unmarshal(body, req)) return WrapError(e.Message(), e);
  if (!req.SetExitNode && !req.SetRoutes) return Error(std::make_shared<HTTPError>(400, "must specify SetExitNode or SetRoutes"));
  if (req.SetExitNode && !caps.canEdit(capFeatureExitNodes)) {
    return Error(std::make_shared<HTTPError>(401, "SetExitNode not allowed"));
  }
  if (req.SetRoutes && !caps.canEdit(capFeatureSubnets)) {
    return Error(std::make_shared<HTTPError>(401, "SetRoutes not allowed"));
  }
  // The current preferences fill in the half the request leaves out. Without them, changing only
  // the routes would drop the exit node offer, and the reverse.
  auto prefs = lc_->GetPrefs(ctx);
  if (!prefs.ok()) return prefs.err();
  bool currentAdvertising = false;
  std::vector<std::string> current;
  if ((*prefs)->AdvertiseRoutes) {
    for (const auto& p : *(*prefs)->AdvertiseRoutes) {
      if (isExitRoute(p)) {
        currentAdvertising = true;
      } else {
        current.push_back(p.String());
      }
    }
  }
  vellcfg::StableNodeID useExit = req.SetExitNode ? req.UseExitNode : (*prefs)->ExitNodeID;
  bool advertise = req.SetExitNode ? req.AdvertiseExitNode : currentAdvertising;
  const std::vector<std::string>& routes = req.SetRoutes ? req.AdvertiseRoutes : current;
  std::string joined;
  for (size_t i = 0; i < routes.size(); i++) joined += (i ? "," : "") + routes[i];
  auto calc = netutil::CalcAdvertiseRoutes(joined, advertise);
  if (!calc.ok()) return calc.err();
  // Tests the computed list, not the flag, so default routes written into AdvertiseRoutes count as
  // well. useExit may come from the stored preferences, so a conflict with an earlier setting is
  // also found.
  if (!useExit.empty() && cvaddr::ContainsExitRoutes(*calc)) {
    return NewError("cannot use and advertise exit node at same time");
  }
  // Only what the request changes is sent: an edit made by someone else between the read above
  // and this write survives.
  ipn::MaskedPrefs mp;
  if (req.SetExitNode) {
    // Set even when the ID is empty, which is how a request stops using an exit node.
    mp.ExitNodeIDSet = true;
    mp.Prefs.ExitNodeID = useExit;
  }
  // The exit node offer lives in the same list as the subnet routes, so switching it rewrites the
  // list even without SetRoutes. If the offer is unchanged, the list is left out: choosing another
  // exit node then sends ExitNodeID alone.
  if (req.SetRoutes || (req.SetExitNode && advertise != currentAdvertising)) {
    mp.AdvertiseRoutesSet = true;
    mp.Prefs.AdvertiseRoutes = *calc;
  }
  if (!mp.ExitNodeIDSet && !mp.AdvertiseRoutesSet) return {};
  auto e = lc_->EditPrefs(ctx, mp);
  return e.ok() ? Error() : e.err();
}

Error Server::serveUpdatePrefs(const Context& ctx, const peerCapabilities& caps, std::string_view body) {
  maskedPrefs req;
  if (Error e = json::Unmarshal(body, req)) return WrapError(e.Message(), e);
  // The capability is needed only when the mask bit is set. The value is copied along with its
  // bit, so an unmasked RunSSH is not presented as a change.
  if (req.RunSSHSet && !caps.canEdit(capFeatureSSH)) return Error(std::make_shared<HTTPError>(401, "RunSSHSet not allowed"));
  ipn::MaskedPrefs mp;
  mp.RunSSHSet = req.RunSSHSet;
  mp.Prefs.RunSSH = req.RunSSH;
  auto e = lc_->EditPrefs(ctx, mp);
  return e.ok() ? Error() : e.err();
}

namespace {
// A JSON request's body, kMaxJSONBodyBytes at most: a longer one fails with a 413 HTTPError.
Result<std::string> readJSONBody(http::Request& r) {
  // The declared length is a shortcut that avoids reading. A body may come without one, so the
  // bytes actually read are counted below too.
  if (r.ContentLength > int64_t(kMaxJSONBodyBytes)) {
    (void)r.Body->Close();
    return Error(std::make_shared<HTTPError>(413, "request body too large"));
  }
  // Reading one byte more than allowed tells a body of exactly the limit, which passes, from a
  // longer one.
  io::LimitedReader lr(*r.Body, int64_t(kMaxJSONBodyBytes) + 1);
  auto body = io::ReadAll(lr);
  (void)r.Body->Close();
  if (body.ok() && body->size() > kMaxJSONBodyBytes) {
    return Error(std::make_shared<HTTPError>(413, "request body too large"));
  }
  return body;
}

// Runs a JSON route: the body is the record, an HTTPError keeps its status, other failures are 500.
void handleJSON(http::ResponseWriter& w, http::Request& r, const std::function<Error(std::string_view)>& fn) {
  // fn does not run unless the body was read completely.
  auto body = readJSONBody(r);
  if (!body.ok()) {
    if (As<HTTPError>(body.err())) {
      cvweb::WriteHTTPError(w, r, body.err());
    } else {
      http::ReplyError(w, body.err().Message(), 500);
    }
    return;
  }
  Error e = fn(*body);
  if (!e) {
    w.WriteHeader(200);
    return;
  }
  if (As<HTTPError>(e)) {
    cvweb::WriteHTTPError(w, r, e);
    return;
  }
  http::ReplyError(w, e.Message(), 500);
}
}  // namespace

void Server::serveAPI(http::ResponseWriter& w, http::Request& r0) {
  // The comparison is exact, so a content type with a charset parameter is also answered with 400.
  if (r0.Method == "PATCH" && r0.Header.Get("Content-Type") != "application/json") {
    http::ReplyError(w, "invalid request", 400);
    return;
  }
  // Every route below requires a known caller; a failure to identify one, even a daemon error,
  // ends in 401.
  auto rp = setPeer(r0);
  if (!rp.ok()) {
    http::ReplyError(w, rp.err().Message(), 401);
    return;
  }
  // From here on r must be used and not r0, since only this copy carries the capabilities getPeer
  // looks for. rp keeps it alive.
  http::Request& r = **rp;
  // Drops the leading "/api", so "/api/data" is matched as "/data". The router must pass only
  // paths with that prefix, as a path under four characters makes substr throw.
  std::string path = r.URL.Path.substr(4);
  const std::string& m = r.Method;
  if (m == "GET" && path == "/data") return serveGetNodeData(w, r);
  if (m == "GET" && path == "/exit-nodes") return serveGetExitNodes(w, r);
  if (m == "POST" && path == "/routes") {
    auto caps = getPeer(r);
    // handleJSON calls the lambda before returning, so capturing locals by reference is sound.
    return handleJSON(w, r, [&](std::string_view b) { return servePostRoutes(r.Context(), caps, b); });
  }
  if (m == "POST" && path == "/device-details-click") return serveDeviceDetailsClick(w, r);
  if (m == "PATCH" && path == "/local/v0/prefs") {
    auto caps = getPeer(r);
    return handleJSON(w, r, [&](std::string_view b) { return serveUpdatePrefs(r.Context(), caps, b); });
  }
  // Only these method and path pairs are forwarded to the daemon. A new daemon endpoint stays
  // unreachable from the browser until it is listed here.
  if ((m == "POST" && path == "/local/v0/logout") || ((m == "GET" || m == "POST") && path == "/local/v0/update/check") ||
      (m == "POST" && path == "/local/v0/update/progress") || (m == "POST" && path == "/local/v0/upload-client-metrics")) {
    return proxyRequestToLocalAPI(w, r);
  }
  http::ReplyError(w, "invalid endpoint", 404);
}

// Matches full paths, with "/api" still in front, unlike serveAPI.
void Server::serveLoginAPI(http::ResponseWriter& w, http::Request& r) {
  const std::string& m = r.Method;
  if (m == "GET" && r.URL.Path == "/api/data") return serveGetNodeData(w, r);
  if (m == "POST" && r.URL.Path == "/api/up") {
    // Bringing the node up re-points it; a read-only view must not.
    if (mode_ == ReadOnlyServerMode) {
      http::ReplyError(w, "not allowed in readonly mode", 403);
      return;
    }
    return serveCorvaneUp(w, r);
  }
  if (m == "POST" && r.URL.Path == "/api/device-details-click") return serveDeviceDetailsClick(w, r);
  http::ReplyError(w, "invalid endpoint or method", 404);
}

// Starts the node or a new login and answers once the result is known: an error, a URL for the
// browser to open, or "{}" when nothing more is needed. The background task issues the commands
// while this thread reads notifications.
void Server::serveCorvaneUp(http::ResponseWriter& w, http::Request& r) {
  auto st = lc_->Status(r.Context());
  if (!st.ok()) {
    (void)r.Body->Close();
    http::ReplyError(w, st.err().Message(), 500);
    return;
  }
  auto body = readJSONBody(r);
  // Too large a body keeps its 413; other read errors join the decoding errors and become 400.
  if (!body.ok() && As<HTTPError>(body.err())) {
    cvweb::WriteHTTPError(w, r, body.err());
    return;
  }
  corvaneUpOptions opt;
  Error de = body.ok() ? json::Unmarshal(*body, opt) : body.err();
  if (de) {
    w.WriteHeader(400);
    (void)io::WriteString(w, json::Marshal(errBody{de.Message()}).value_or("{}") + "\n");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  logf_("corvaneUp(reauth=%v) ...", opt.Reauthenticate);

  std::string url;
  Error err;
  bool running = (*st)->BackendState == "Running";
  // A running node with no new login requested has nothing to wait for and gets "{}" at once.
  if (!(running && !opt.Reauthenticate)) {
    // Named, not a structured binding: the task below captures ctx, which Clang 15 refuses.
    CancelContext cc = WithCancel(r.Context());
    const Context ctx = cc.ctx;
    // Opened before the task starts, so notifications caused by Start are not missed.
    auto watcher = lc_->WatchIPNBus(ctx, ipn::NotifyWatchOpt{});
    if (!watcher.ok()) {
      err = watcher.err();
    } else {
      // The task holds its own copies and not this, because the handler can return before the task
      // ends.
      auto lc = lc_;
      auto logf = logf_;
      tasks_.Go("web-up", [lc, logf, ctx, opt, running] {
        if (!running) {
          // The control URL is written before Start so that the node comes up with it. Failures in
          // the task are only logged; the handler learns the outcome from the stream.
          if (!opt.ControlURL.empty()) {
            ipn::MaskedPrefs mp;
            mp.ControlURLSet = true;
            mp.Prefs.ControlURL = opt.ControlURL;
            if (auto e = lc->EditPrefs(ctx, mp); !e.ok()) logf("edit prefs: %v", e.err());
          }
          ipn::Options o;
          o.AuthKey = opt.AuthKey;
          if (Error e = lc->Start(ctx, o)) logf("start: %v", e);
        }
        if (opt.Reauthenticate) {
          if (Error e = lc->StartLoginInteractive(ctx)) logf("startLogin: %v", e);
        }
      });
      // The login URL that existed before this request. The stream may repeat it, and only a
      // different one ends the wait.
      std::string known = (*st)->AuthURL;
      while (true) {
        // The context derives from the request, so a browser that disconnects ends the wait
        // through this error.
        auto n = (*watcher)->Next();
        if (!n.ok()) {
          err = n.err();
          break;
        }
        // During a new login the node may already be Running, so that state proves nothing and the
        // loop waits for a URL or an error.
        if (n->State && *n->State == ipn::State::Running && !opt.Reauthenticate) break;
        if (n->ErrMessage) {
          err = Errorf("backend error: %v", *n->ErrMessage);
          break;
        }
        if (n->BrowseToURL && *n->BrowseToURL != known) {
          url = *n->BrowseToURL;
          break;
        }
      }
      (void)(*watcher)->Close();
    }
    // The watcher and the task share this context, so cancelling also signals a daemon call the
    // task still has in progress.
    cc.cancel();
  }
  // Logs whether a URL arrived, not the URL itself.
  logf_("corvaneUp = (URL %v, %v)", !url.empty(), err);
  if (err) {
    w.WriteHeader(500);
    (void)io::WriteString(w, json::Marshal(errBody{err.Message()}).value_or("{}") + "\n");
  } else if (!url.empty()) {
    (void)io::WriteString(w, json::Marshal(urlBody{url}).value_or("{}") + "\n");
  } else {
    (void)io::WriteString(w, "{}");
  }
}

}  // namespace hollin::web
