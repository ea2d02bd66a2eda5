#include "feature/oauthkey/oauthkey.h"

#include <mutex>

#include "base/fmt.h"
#include "base/http/url.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "client/corvane/build_settings.h"
#include "client/corvane/corvane.h"
#include "feature/feature.h"
#include "feature/oauthkey/build_settings.h"

namespace hollin::oauthkey {
namespace {

constexpr size_t kPrefixLen = 13;

struct tokenReply {
  std::string access_token;
  std::string token_type;
  HOLLIN_RECORD(tokenReply, "oauthkey.tokenReply", HOLLIN_FIELD(access_token),
                HOLLIN_FIELD(token_type))
};

// Client credentials (RFC 6749 section 4.4): fetches a token once, with HTTP Basic client
// authentication, and sends it as a bearer token with every request.
class clientCredentials final : public http::RoundTripper {
 public:
  clientCredentials(std::string id, std::string secret, std::string tokenURL)
      : id_(std::move(id)), secret_(std::move(secret)), tokenURL_(std::move(tokenURL)) {}

  Result<http::ResponsePtr> RoundTrip(http::Request& req) override {
    auto tok = token(req.Context());
    if (!tok.ok()) return tok.err();
    req.Header.Set("Authorization", "Bearer " + *tok);
    return http::DefaultTransport()->RoundTrip(req);
  }

 private:
  Result<std::string> token(const Context& ctx) {
    MutexLock l(mu_);
    if (!token_.empty()) return token_;
    auto req = http::NewRequest(ctx, "POST", tokenURL_, "grant_type=client_credentials");
    if (!req.ok()) return req.err();
    (*req)->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    (*req)->SetBasicAuth(http::QueryEscape(id_), http::QueryEscape(secret_));
    auto resp = http::Client{}.Do(*req);
    if (!resp.ok()) return Errorf("oauth2: cannot fetch token: %w", resp.err());
    io::LimitedReader lr(*(*resp)->Body, 1 << 20);
    auto body = io::ReadAll(lr);
    (void)(*resp)->Body->Close();
    if (!body.ok()) return Errorf("oauth2: cannot fetch token: %w", body.err());
    if ((*resp)->StatusCode < 200 || (*resp)->StatusCode > 299) {
      return Errorf("oauth2: cannot fetch token: %v\nResponse: %s", (*resp)->Status, *body);
    }
    tokenReply t;
    if (Error err = json::Unmarshal(*body, t)) return Errorf("oauth2: cannot parse token: %w", err);
    if (t.access_token.empty()) return NewError("oauth2: server response missing access_token");
    token_ = t.access_token;
    return token_;
  }

  const std::string id_, secret_, tokenURL_;
  Mutex mu_;
  std::string token_ HOLLIN_GUARDED_BY(mu_);
};

// The token and the client secret travel to baseURL, so it must be https; plain http only to
// this machine (tests and local proxies).
Error checkBaseURL(const std::string& base) {
  auto u = http::URL::Parse(base);
  if (u.ok()) {
    const std::string host = u->Hostname();
    if (u->Scheme == "https" && !host.empty()) return {};
    if (u->Scheme == "http" && (host == "127.0.0.1" || host == "::1" || host == "localhost")) {
      return {};
    }
  }
  return Errorf("invalid attribute baseURL %q: https required", base);
}

}  // namespace

Result<attributes> parseOptionalAttributes(std::string_view s, std::string_view defaultBaseURL) {
  attributes a;
  a.baseURL = std::string(defaultBaseURL);
  std::string_view query;
  if (auto q = s.find('?'); q != std::string_view::npos) {
    a.secret = std::string(s.substr(0, q));
    query = s.substr(q + 1);
  } else {
    a.secret = std::string(s);
  }
  auto vals = http::ParseQuery(query);
  if (!vals.ok()) return vals.err();
  for (const auto& [k, vs] : vals->raw()) {
    if (k != "baseURL" && k != "ephemeral" && k != "preauthorized") {
      return Errorf("unknown attribute %q", k);
    }
  }
  for (auto [key, dst] : {std::pair<const char*, bool*>{"ephemeral", &a.ephemeral},
                          std::pair<const char*, bool*>{"preauthorized", &a.preauthorized}}) {
    const std::string v = vals->Get(key);
    if (v.empty()) continue;
    auto b = ParseBool(v);
    if (!b.ok()) return Errorf("invalid attribute boolean attribute %s value %q", key, v);
    *dst = *b;
  }
  if (auto v = vals->Get("baseURL"); !v.empty()) a.baseURL = v;
  return a;
}

Result<std::string> resolveAuthKey(const Context& ctx, const ipnlocal::ResolveAuthKeyArgs& args,
                                   std::string_view prefix, std::string_view defaultBaseURL) {
  const std::string& v = args.AuthKey;
  if (prefix.empty() || v.size() < kPrefixLen || v.compare(0, prefix.size(), prefix) != 0) {
    return v;
  }
  if (args.Tags.empty()) return NewError("oauth authkeys require --advertise-tags");
  auto attrs = parseOptionalAttributes(v, defaultBaseURL);
  if (!attrs.ok()) return attrs.err();
  if (attrs->baseURL.empty()) return NewError("oauth: no admin API base URL configured");
  if (Error err = checkBaseURL(attrs->baseURL)) return err;

  auto hc = std::make_shared<http::Client>();
  hc->Transport = std::make_shared<clientCredentials>("some-client-id", attrs->secret,
                                                      attrs->baseURL + "/api/v2/oauth/token");
  corvane::Client c;
  c.Network = "-";
  c.BaseURL = attrs->baseURL;
  c.HTTPClient = hc;
  c.UserAgent = "corvane-cli";
  corvane::KeyCapabilities caps;
  caps.Devices.Create.Reusable = false;
  caps.Devices.Create.Ephemeral = attrs->ephemeral;
  caps.Devices.Create.Preauthorized = attrs->preauthorized;
  caps.Devices.Create.Tags = args.Tags;
  auto k = c.CreateKeyWithExpiry(ctx, caps, Duration{0});
  if (!k.ok()) return k.err();
  return std::move(k->first);
}

void Init() {
  static Once once;
  once.Do([] {
    feature::Registration reg = feature::Register("oauthkey");
    reg.Set(ipnlocal::HookResolveAuthKey,
            [](const Context& ctx, const ipnlocal::ResolveAuthKeyArgs& args) {
              return resolveAuthKey(ctx, args, HOLLIN_OAUTHKEY_SECRET_PREFIX,
                                    HOLLIN_CORVANE_ADMIN_BASE_URL);
            });
  });
}

}  // namespace hollin::oauthkey
