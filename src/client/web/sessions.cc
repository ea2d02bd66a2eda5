/*
 * Decides who may use the management interface and keeps its browser sessions. getSession
 * identifies the peer behind a request, then matches its cookie to an entry in sessions_;
 * newSession creates such an entry and awaitUserAuth marks it authenticated once the login
 * completes. authorizeRequest builds on getSession to let a request through or answer 401. The
 * session map is shared between requests, so it is touched only under sessionsMu_.
 * toPeerCapabilities separately works out which features a peer may edit.
 */
#include "base/crypto/random.h"
#include "base/http/cookie.h"
#include "base/strconv.h"
#include "client/web/web.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "vellcfg/caps.h"

#ifndef HOLLIN_WEB_SERVICE_DOMAIN
#define HOLLIN_WEB_SERVICE_DOMAIN ""
#endif
#ifndef HOLLIN_WEB_CONTROL_HOST
#define HOLLIN_WEB_CONTROL_HOST ""
#endif
#ifndef HOLLIN_WEB_CAP_DOMAIN
#define HOLLIN_WEB_CAP_DOMAIN "corvane.invalid"
#endif

namespace hollin::web {

// The error objects here are allocated once and never freed, so the references stay valid even
// while other statics are being destroyed. Callers tell the cases apart with Is, as
// authorizeRequest does.
const Error& errNotUsingCorvane() {
  static const Error& e = *new Error(NewError("not-using-corvane"));
  return e;
}
const Error& errTaggedLocalSource() {
  static const Error& e = *new Error(NewError("tagged-local-source"));
  return e;
}
const Error& errTaggedRemoteSource() {
  static const Error& e = *new Error(NewError("tagged-remote-source"));
  return e;
}
const Error& errNotOwner() {
  static const Error& e = *new Error(NewError("not-owner"));
  return e;
}
const Error& errNoSession() {
  static const Error& e = *new Error(NewError("no-browser-session"));
  return e;
}

std::string_view serviceDomain() { return HOLLIN_WEB_SERVICE_DOMAIN; }
std::string_view bareControlHost() { return HOLLIN_WEB_CONTROL_HOST; }
std::string webUICap() { return std::string(HOLLIN_WEB_CAP_DOMAIN) + "/cap/webui"; }

bool peerCapabilities::canEdit(std::string_view feature) const {
  if (caps.count(std::string(capFeatureAll))) return true;
  return caps.count(std::string(feature)) > 0;
}

// The end moment itself still counts as valid, and a session with a zero Created never expires.
bool browserSession::isExpired(Time now) const { return !Created.IsZero() && now.After(expires()); }

bool browserSession::isAuthorized(Time now) const { return Authenticated && !isExpired(now); }

// Returns a copy, so the caller can read it after the lock is released. Changes to it reach the
// map only through storeSession. Expired entries are returned too; the caller has to check.
std::optional<browserSession> Server::loadSession(const std::string& id) {
  MutexLock l(sessionsMu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

namespace {
// Every GET of a new session without a cookie stores one: expired ones go, and past the cap the
// one least worth keeping (unauthenticated first, then the oldest).
void makeRoom(std::map<std::string, browserSession>& m, Time now) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.isExpired(now); });
  // The caller holds sessionsMu_. Stopping below the cap, not at it, leaves a free place for the
  // entry storeSession is about to add.
  while (!m.empty() && m.size() >= kMaxBrowserSessions) {
    auto victim = m.begin();
    for (auto it = std::next(m.begin()); it != m.end(); ++it) {
      const browserSession &a = it->second, &b = victim->second;
      // Age decides only between two sessions of the same kind: an unauthenticated one from 10:00
      // is dropped before an authenticated one from 9:00.
      if (a.Authenticated != b.Authenticated ? !a.Authenticated : a.Created.Before(b.Created)) victim = it;
    }
    m.erase(victim);
  }
}
}  // namespace

void Server::storeSession(const browserSession& s) {
  Time now = timeNow_();
  MutexLock l(sessionsMu_);
  // Rewriting a known ID does not grow the map, so nothing is evicted when awaitUserAuth updates
  // its session.
  if (!sessions_.contains(s.ID)) makeRoom(sessions_, now);
  sessions_[s.ID] = s;
}

void Server::deleteSession(const std::string& id) {
  MutexLock l(sessionsMu_);
  sessions_.erase(id);
}

// Fills in whatever is known before the first failure, so whois and status can be set alongside
// err. An empty err means that a live session was found, not that it is authenticated; callers
// still need isAuthorized.
Server::SessionLookup Server::getSession(http::Request& r) {
  SessionLookup out;
  auto who = lc_->WhoIs(r.Context(), r.RemoteAddr);
  auto st = lc_->StatusWithoutPeers(r.Context());
  if (!who.ok() || !*who) {
    if (st.ok()) out.status = *st;
    out.err = errNotUsingCorvane();
    return out;
  }
  out.whois = *who;
  if (!st.ok()) {
    out.err = st.err();
    return out;
  }
  out.status = *st;
  if (!out.status->Self) {
    out.err = NewError("missing self node in corvane status");
    return out;
  }
  const auto& self = *out.status->Self;
  vellcfg::Node node = out.whois->Node.value_or(vellcfg::Node{});
  vellcfg::UserProfile user = out.whois->UserProfile.value_or(vellcfg::UserProfile{});
  // Tags are tested before ownership because a tagged node stands for no particular user. The
  // local case is the node browsing its own interface.
  if (node.Tags && !node.Tags->empty()) {
    out.err = node.StableID == self.ID ? errTaggedLocalSource() : errTaggedRemoteSource();
    return out;
  }
  // A tagged local node has no owning user to compare with, so the owner test applies only when it
  // is untagged.
  if (!(self.Tags && !self.Tags->empty()) && self.UserID != user.ID) {
    out.err = errNotOwner();
    return out;
  }
  auto cookie = http::ReadCookie(r, kSessionCookieName);
  if (!cookie.ok()) {
    out.err = errNoSession();
    return out;
  }
  auto s = loadSession(*cookie);
  // A session belongs to the node and user that started it; its cookie sent from another node or
  // by another user counts as no session.
  if (!s || s->SrcNode != node.ID || s->SrcUser != user.ID) {
    out.err = errNoSession();
    return out;
  }
  if (s->isExpired(timeNow_())) {
    deleteSession(s->ID);
    out.err = errNoSession();
    return out;
  }
  out.session = *s;
  return out;
}

// Sixteen random bytes become 22 unpadded URL-safe characters, which need no quoting in a cookie.
// An ID already in the map is drawn again, up to five tries in all.
Result<std::string> Server::newSessionID() {
  for (int i = 0; i < 5; i++) {
    std::array<uint8_t, 16> b{};
    crypto::RandomBytes(b);
    std::string id = "cv-web-" + Base64Encode(std::span<const uint8_t>(b), Base64::RawURL);
    if (!loadSession(id)) return id;
  }
  return NewError("too many collisions generating new session; please refresh page");
}

Result<browserSession> Server::newSession(const Context& ctx, const apitype::WhoIsResponse& who) {
  auto id = newSessionID();
  if (!id.ok()) return id.err();
  browserSession s;
  s.ID = *id;
  s.SrcNode = who.Node ? who.Node->ID : vellcfg::NodeID{};
  s.SrcUser = who.UserProfile ? who.UserProfile->ID : vellcfg::UserID{};
  s.Created = timeNow_();
  // With check mode the session starts pending and awaitUserAuth finishes it; otherwise it is
  // authenticated from the start. A failed login URL request returns before storeSession, so no
  // half-made session is left behind.
  if (controlSupportsCheckMode(ctx)) {
    auto a = newAuthURL_(ctx, s.SrcNode);
    if (!a.ok()) return a.err();
    s.AuthID = a->ID;
    s.AuthURL = a->URL;
    s.PendingAuth = true;
  } else {
    s.Authenticated = true;
  }
  storeSession(s);
  return s;
}

bool controlHostSupportsCheckMode(std::string_view host) {
  std::string_view dom = serviceDomain(), bare = bareControlHost();
  // Accepts real subdomains only. For domain "b.c", host "a.b.c" passes (5 > 4, with a dot before
  // the suffix), "xxb.c" fails on the dot and "b.c" itself on the length.
  if (!dom.empty() && host.size() > dom.size() + 1 && host.substr(host.size() - dom.size()) == dom &&
      host[host.size() - dom.size() - 1] == '.') {
    return true;
  }
  return !bare.empty() && host == bare;
}

bool Server::controlSupportsCheckMode(const Context& ctx) {
  auto p = lc_->GetPrefs(ctx);
  // If the preferences or the control URL can't be read, the answer is the stricter one:
  // newSession then asks for a login instead of granting the session outright.
  if (!p.ok()) return true;
  auto u = http::URL::Parse((*p)->ControlURLOrDefault(policyclient::Get()));
  if (!u.ok()) return true;
  return controlHostSupportsCheckMode(u->Host);
}

Error Server::awaitUserAuth(const Context& ctx, const browserSession& s) {
  if (s.isAuthorized(timeNow_())) return {};
  auto a = waitAuthURL_(ctx, s.AuthID, s.SrcNode);
  if (!a.ok()) {
    // A cancelled wait keeps the session, so the browser can wait again with the same cookie. Any
    // other failure ends it.
    if (!Is(a.err(), ErrCanceled())) deleteSession(s.ID);
    return a.err();
  }
  // A wait that returns without Complete leaves the session pending and still reports no error.
  // The updated copy keeps ID and Created, so the existing cookie goes on matching.
  if (a->Complete) {
    browserSession done = s;
    done.Authenticated = true;
    done.PendingAuth = false;
    storeSession(done);
  }
  return {};
}

namespace {
struct capRule {
  std::vector<std::string> CanEdit;
  HOLLIN_RECORD(capRule, "web.capRule", HOLLIN_FIELD(CanEdit, json::Key("canEdit"), json::OmitEmpty))
};
}  // namespace

// A missing status, peer or self node gives an empty set, as does a tagged peer. A tagged local
// node takes the union of the rules granted to the peer; an untagged one gives its owner
// everything and others nothing.
Result<peerCapabilities> toPeerCapabilities(const ipnstate::Status* st, const apitype::WhoIsResponse* who) {
  peerCapabilities caps;
  if (!st || !who || !st->Self) return caps;
  if (who->Node && who->Node->Tags && !who->Node->Tags->empty()) return caps;
  const auto& self = *st->Self;
  if (self.Tags && !self.Tags->empty()) {
    auto rules = vellcfg::UnmarshalCapJSON<capRule>(who->CapMap.value_or(vellcfg::PeerCapMap{}), webUICap());
    if (!rules.ok()) return Errorf("failed to unmarshal capability: %v", rules.err());
    for (const auto& rule : *rules) {
      for (const auto& e : rule.CanEdit) {
        std::string f = e;
        // Lowers ASCII letters only, whatever the locale: "SSH" becomes "ssh". Names outside the
        // known features are then dropped without an error.
        for (char& c : f) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (f == capFeatureAll || f == capFeatureSSH || f == capFeatureSubnets || f == capFeatureExitNodes ||
            f == capFeatureAccount) {
          caps.caps.insert(f);
        }
      }
    }
    return caps;
  }
  if (who->UserProfile && self.UserID == who->UserProfile->ID) caps.caps.insert(std::string(capFeatureAll));
  return caps;
}

bool Server::authorizeRequest(http::ResponseWriter& w, http::Request& r) {
  if (mode_ != ManageServerMode) {
    // The appliance platforms' own logins are not built; nothing here runs on one.
    return true;
  }
  auto lk = getSession(r);
  if (lk.err && Is(lk.err, errNotUsingCorvane())) {
    http::ReplyError(w, "must access over corvane", 401);
    return false;
  }
  // These two calls work without a session, but only after the check above has established that
  // the peer is known.
  if ((r.Method == "GET" && r.URL.Path == "/api/data") ||
      (r.Method == "POST" && r.URL.Path == "/api/device-details-click")) {
    return true;
  }
  if (r.URL.Path.rfind("/api/", 0) != 0) return true;
  // The other getSession errors, such as a tagged source or a different owner, end in the 401
  // below.
  if (!lk.err && lk.session && lk.session->isAuthorized(timeNow_())) return true;
  http::ReplyError(w, "no valid session", 401);
  return false;
}

void Server::setSessionCookie(http::ResponseWriter& w, const browserSession& s) {
  http::Cookie c;
  c.Name = std::string(kSessionCookieName);
  c.Value = s.ID;
  c.Path = "/";
  c.HttpOnly = true;
  c.SameSite = http::SameSite::Strict;
  // The cookie lapses at the same moment as the stored session.
  c.Expires = s.expires();
  http::SetCookie(w, c);
}

}  // namespace hollin::web
