#include "base/io/io.h"
#include "base/json/json.h"
#include "control/controlclient/controlclient.h"
#include "control/controlclient/internal.h"
#include "util/httpbody/httpbody.h"
#include "util/vizerror/vizerror.h"
#include "vka/sig.h"

namespace hollin::controlclient {

namespace {

// What the register dumps print in place of credentials.
constexpr std::string_view kRedacted = "[REDACTED]";

std::string redactedRequestJSON(vellcfg::RegisterRequest req) {
  if (req.Auth) {
    if (!req.Auth->AuthKey.empty()) req.Auth->AuthKey = kRedacted;
    if (req.Auth->Oauth2Token) {
      req.Auth->Oauth2Token->AccessToken = kRedacted;
      if (!req.Auth->Oauth2Token->RefreshToken.empty()) req.Auth->Oauth2Token->RefreshToken = kRedacted;
    }
  }
  auto j = json::MarshalIndent(req, "", "\t");
  return j.ok() ? *j : j.err().Message();
}

}  // namespace

Result<std::string> Direct::TryLogin(const Context& ctx, LoginFlags flags) {
  if (panicOnUse) Fatal(Sprintf("[unexpected] controlclient: TryLogin called on %s; tainted=%v", serverURL, panicOnUse));
  logf("[v1] direct.TryLogin(flags=%v)", flags);
  loginParams p;
  p.flags = flags;
  return doLoginOrRegen(ctx, std::move(p));
}

Result<std::string> Direct::WaitLoginURL(const Context& ctx, const std::string& url) {
  logf("[v1] direct.WaitLoginURL");
  loginParams p;
  p.url = url;
  return doLoginOrRegen(ctx, std::move(p));
}

Error Direct::TryLogout(const Context& ctx) {
  logf("[v1] direct.TryLogout()");
  loginParams p;
  p.logout = true;
  loginResult r = doLogin(ctx, p);
  logf("[v1] TryLogout control response: mustRegen=%v, newURL=%v, err=%v", r.mustRegen, r.url, r.err);
  MutexLock l(mu);
  persist = std::make_shared<const persist::Persist>();
  return r.err;
}

Error Direct::SetExpirySooner(const Context& ctx, Time t) {
  logf("[v1] direct.SetExpirySooner()");
  loginParams p;
  p.expiry = t;
  auto r = doLoginOrRegen(ctx, std::move(p));
  logf("[v1] SetExpirySooner control response: newURL=%v, err=%v", r.ok() ? *r : std::string(),
       r.ok() ? Error() : r.err());
  return r.ok() ? Error() : r.err();
}

Result<std::string> Direct::doLoginOrRegen(const Context& ctx, loginParams p) {
  loginResult r = doLogin(ctx, p);
  if (r.err || !r.mustRegen) {
    if (r.err) return r.err;
    return r.url;
  }
  p.regen = true;
  p.oldNodeKeySignature = r.nks;
  r = doLogin(ctx, p);
  if (r.err) return r.err;
  return r.url;
}

Direct::loginResult Direct::doLogin(const Context& parent, const loginParams& p) {
  if (panicOnUse) Fatal("tainted client");
  auto [ctx, cancelAttempt] = WithTimeout(parent, p.url.empty() ? RegisterTimeout : RegisterFollowupTimeout, clock);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancelAttempt};
  auto fail = [](Error e, std::string url = {}) {
    loginResult r;
    r.err = std::move(e);
    r.url = std::move(url);
    return r;
  };

  std::shared_ptr<persist::Persist> work;
  key::NodePrivate tryingKey;
  key::MachinePublic legacyKey, noiseKey;
  std::string authKeyRaw;
  vellcfg::Hostinfo hi;
  bool expired = false;
  {
    MutexLock l(mu);
    work = persist::Clone(persist.get());
    if (!work) work = std::make_shared<persist::Persist>();
    tryingKey = tryingNewKey;
    legacyKey = serverLegacyKey;
    noiseKey = serverNoiseKey;
    authKeyRaw = authKey;
    hi = hostInfoLocked();
    expired = !expiry.IsZero() && expiry.Before(clock->Now());
  }
  vka::WrappedAuthkey wak = vka::DecodeWrappedAuthkey(authKeyRaw, logf);

  auto mk = getMachinePrivKey();
  if (!mk.ok()) return fail(Errorf("getMachinePrivKey: %w", mk.err()));
  if (mk->IsZero()) return fail(NewError("getMachinePrivKey returned zero key"));
  const key::MachinePrivate machinePrivKey = *mk;

  bool regen = p.regen;
  if (p.logout) {
    logf("logging out...");
  } else {
    if (expired) {
      logf("Old key expired -> regen=true");
      regen = true;
    }
    if (p.flags & LoginInteractive) {
      logf("LoginInteractive -> regen=true");
      regen = true;
    }
  }
  logf("doLogin(regen=%v, hasUrl=%v)", regen, !p.url.empty());

  if (legacyKey.IsZero()) {
    auto [kctx, kcancel] = WithTimeout(ctx, ControlKeyFetchTimeout, clock);
    auto keys = loadServerPubKeys(kctx, *httpc, serverURL);
    kcancel();
    health_.SetHealthy(screenTimeWarnable());
    if (!keys.ok()) return fail(keys.err(), p.url);
    logf("control server key from %s: cv2021=%s, legacy=%v", serverURL, keys->second.ShortString(),
         keys->first.ShortString());
    {
      MutexLock l(mu);
      serverLegacyKey = keys->first;
      serverNoiseKey = keys->second;
    }
    legacyKey = keys->first;
    noiseKey = keys->second;
    httpc->CloseIdleConnections();
  }
  if (noiseKey.IsZero()) return fail(NewError("control server is too old; no noise key"));

  key::NodePrivate tryingNew;
  if (p.logout) {
    tryingNew = work->PrivateNodeKey;
  } else if (!p.url.empty()) {
    tryingNew = tryingKey;
  } else if (regen || work->PrivateNodeKey.IsZero()) {
    logf("Generating a new nodekey.");
    work->OldPrivateNodeKey = work->PrivateNodeKey;
    tryingNew = key::NewNode();
  } else {
    tryingNew = work->PrivateNodeKey;
  }
  key::NodePublic oldNodeKey;
  if (!work->OldPrivateNodeKey.IsZero()) oldNodeKey = work->OldPrivateNodeKey.Public();
  if (work->NetworkLockKey.IsZero()) work->NetworkLockKey = key::NewNLPrivate();
  if (tryingNew.IsZero()) {
    if (p.logout) return fail(NewError("no nodekey to log out"));
    return fail(NewError("tryingNewKey is empty, give up"));
  }
  const key::NodePublic newNodeKey = tryingNew.Public();

  Bytes nodeKeySignature;
  if (!oldNodeKey.IsZero() && !p.oldNodeKeySignature.empty()) {
    auto s = vka::ResignNKS(work->NetworkLockKey, newNodeKey, p.oldNodeKeySignature);
    if (!s.ok()) {
      logf("Failed re-signing node-key signature: %v", s.err());
    } else {
      nodeKeySignature = std::move(*s);
    }
  } else if (wak.isWrapped && wak.sig) {
    auto s = vka::SignByCredential(wak.priv, *wak.sig, newNodeKey);
    if (!s.ok()) return fail(s.err());
    nodeKeySignature = std::move(*s);
  }

  if (hi.BackendLogID.empty()) return fail(NewError("hostinfo: BackendLogID missing"), p.url);

  std::string vellnet;
  if (auto v = polc->GetString(pkey::Vellnet, ""); v.ok()) {
    vellnet = *v;
  } else {
    logf("unable to provide Vellnet field in register request. err: %v", v.err());
  }

  vellcfg::RegisterRequest request;
  request.Version = 1;
  request.OldNodeKey = oldNodeKey;
  request.NodeKey = newNodeKey;
  request.NLKey = work->NetworkLockKey.Public();
  request.Hostinfo = std::move(hi);
  request.Followup = p.url;
  request.Ephemeral = (p.flags & LoginEphemeral) != 0;
  request.NodeKeySignature = nodeKeySignature;
  request.Vellnet = vellnet;
  if (p.logout) {
    request.Expiry = Time::Unix(123, 0);
  } else if (p.expiry) {
    request.Expiry = *p.expiry;
  }
  logf("RegisterReq: onode=%v node=%v fup=%v nks=%v", oldNodeKey.ShortString(), newNodeKey.ShortString(),
       !p.url.empty(), !nodeKeySignature.empty());
  if (!wak.authKey.empty()) {
    request.Auth.emplace();
    request.Auth->AuthKey = wak.authKey;
  }
  if (devKnobs().DumpRegister()) logf("RegisterRequest: %s", redactedRequestJSON(request));
  request.Version = vellcfg::CurrentCapabilityVersion;

  auto nc = getNoiseClient();
  if (!nc.ok()) return fail(Errorf("getNoiseClient: %w", nc.err()), p.url);
  std::string url = Sprintf("%s/machine/register", serverURL);
  if (auto i = url.find("http:"); i != std::string::npos) url.replace(i, 5, "https:");
  auto body = json::Marshal(request);
  if (!body.ok()) return fail(body.err(), p.url);
  auto req = http::NewRequest(ctx, "POST", url, std::move(*body));
  if (!req.ok()) return fail(req.err(), p.url);
  if (!oldNodeKey.IsZero()) cv2021::Client::AddLBHeader(**req, oldNodeKey);
  cv2021::Client::AddLBHeader(**req, newNodeKey);
  auto res = (*nc)->Do(*req);
  if (!res.ok()) return fail(Errorf("register request: %w", res.err()), p.url);
  http::Response& resp = **res;
  if (isRateLimitedResponse(resp)) {
    auto rl = parseRateLimitError(resp, clock->Now());
    Error rle(rl);
    return fail(vizerror::WrapWithMessage(rle, Sprintf("node registration rate limited; will retry after %v",
                                                       rl->retryAfter)));
  }
  if (resp.StatusCode != 200) {
    auto msg = resp.Body ? io::ReadAll(*resp.Body) : Result<std::string>(std::string());
    if (resp.Body) (void)resp.Body->Close();
    return fail(Errorf("register request: http %d: %.200s", resp.StatusCode,
                       std::string(TrimSpace(msg.ok() ? *msg : std::string()))),
                p.url);
  }
  vellcfg::RegisterResponse rr;
  {
    httpbody::LimitSizeTo(resp.Body, 1 << 20);
    auto data = io::ReadAll(*resp.Body);
    (void)resp.Body->Close();
    Error derr = data.ok() ? json::Unmarshal(*data, rr) : data.err();
    if (derr) {
      logf("error decoding RegisterResponse with server key %s and machine key %s: %v", legacyKey.String(),
           machinePrivKey.Public().String(), derr);
      return fail(Errorf("register request: %v", derr), p.url);
    }
  }
  if (devKnobs().DumpRegister()) {
    auto j = json::MarshalIndent(rr, "", "\t");
    logf("RegisterResponse: %s", j.ok() ? *j : j.err().Message());
  }
  logf("RegisterReq: got response; nodeKeyExpired=%v, machineAuthorized=%v; authURL=%v", rr.NodeKeyExpired,
       rr.MachineAuthorized, !rr.AuthURL.empty());
  if (!rr.Error.empty()) return fail(vizerror::New(rr.Error));
  if (!rr.NodeKeySignature.empty()) {
    loginResult r;
    r.mustRegen = true;
    r.nks = rr.NodeKeySignature;
    return r;
  }
  if (rr.NodeKeyExpired) {
    if (regen) {
      loginResult r = fail(Errorf("weird: regen=true but server says NodeKeyExpired: %v", newNodeKey.String()));
      r.mustRegen = true;
      return r;
    }
    logf("server reports new node key %v has expired", newNodeKey.ShortString());
    loginResult r;
    r.mustRegen = true;
    return r;
  }
  work->UserProfile.ID = rr.User.ID;
  work->UserProfile.LoginName = rr.Login.LoginName;
  work->UserProfile.DisplayName = rr.Login.DisplayName;
  work->UserProfile.ProfilePicURL = rr.Login.ProfilePicURL;
  work->UserProfile.Groups.clear();
  if (!rr.AuthURL.empty()) {
    logf("AuthURL is %v", rr.AuthURL);
  } else {
    logf("[v1] No AuthURL");
  }
  {
    MutexLock l(mu);
    if (rr.AuthURL.empty()) {
      work->PrivateNodeKey = tryingNew;
    } else {
      tryingNewKey = tryingNew;
    }
    persist = work;
  }
  if (Error e = ctx.Err()) return fail(e);
  loginResult r;
  r.url = rr.AuthURL;
  return r;
}

}  // namespace hollin::controlclient
