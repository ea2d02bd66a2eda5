/*
 * Builds requests to an admin HTTP API, sends them and turns the replies into values or errors.
 * CreateKeyWithExpiry checks its input, marshals it, gets the address from BuildVellnetURL and
 * hands the request to sendRequest, which goes through Do and returns the body. A 200 reply is
 * decoded into the secret and the key; another status goes to HandleErrorResponse. The Client
 * methods are const and keep no state between calls.
 */
#include "client/corvane/corvane.h"

#include "base/fmt.h"
#include "base/http/mux.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "client/corvane/build_settings.h"

namespace hollin::corvane {

std::atomic<bool> I_Acknowledge_This_API_Is_Unstable{true};

namespace {
constexpr int64_t kMaxReply = 10 << 20;

std::string baseURLOf(const Client& c) {
  return c.BaseURL.empty() ? std::string(HOLLIN_CORVANE_ADMIN_BASE_URL) : c.BaseURL;
}

struct createKeyRequest {
  KeyCapabilities Capabilities;
  int64_t ExpirySeconds = 0;
  HOLLIN_RECORD(createKeyRequest, "corvane.createKeyRequest",
                HOLLIN_FIELD(Capabilities, json::Key("capabilities")),
                HOLLIN_FIELD(ExpirySeconds, json::Key("expirySeconds"), json::OmitEmpty))
};

struct keyWithSecret {
  Key K;
  std::string Secret;
  HOLLIN_RECORD(keyWithSecret, "corvane.keyWithSecret", HOLLIN_FIELD(K, json::Embed),
                HOLLIN_FIELD(Secret, json::Key("key")))
};

struct errBody {
  int Status = 0;
  std::string Message;
  HOLLIN_RECORD(errBody, "corvane.errBody", HOLLIN_FIELD(Status), HOLLIN_FIELD(Message))
};
}  // namespace

std::string ErrResponse::Message() const {
  return Sprintf("Status: %d, Message: %q", Status, Message_);
}

std::string Client::BuildURL(const std::vector<std::string>& parts,
                             const http::Values& query) const {
  std::string path = "/api/v2";
  // Each part is escaped by itself before joining, so a slash inside a part does not start a new
  // segment. With Network "-" and the part "keys" the path is "/api/v2/vellnet/-/keys".
  for (const auto& p : parts) path += "/" + http::PathEscape(p);
  std::string out = baseURLOf(*this) + http::CleanSlashPath(path);
  if (!query.empty()) out += "?" + query.Encode();
  return out;
}

std::string Client::BuildVellnetURL(const std::vector<std::string>& parts,
                                    const http::Values& query) const {
  std::vector<std::string> all{"vellnet", Network};
  all.insert(all.end(), parts.begin(), parts.end());
  return BuildURL(all, query);
}

Result<http::ResponsePtr> Client::Do(http::RequestPtr req) const {
  if (!I_Acknowledge_This_API_Is_Unstable.load()) {
    return NewError("use of Client without setting I_Acknowledge_This_API_Is_Unstable");
  }
  if (auth) {
    // Runs before the User-Agent is set, so a non-empty UserAgent wins over one that auth put
    // there.
    if (Error err = auth->ModifyRequest(*req)) return err;
  }
  if (!UserAgent.empty()) req->Header.Set("User-Agent", UserAgent);
  if (HTTPClient) return HTTPClient->Do(std::move(req));
  return http::Client{}.Do(std::move(req));
}

std::tuple<std::string, http::ResponsePtr, Error> Client::sendRequest(http::RequestPtr req) const {
  auto resp = Do(std::move(req));
  // The response is null here, so callers must look at the error first.
  if (!resp.ok()) return {std::string(), nullptr, resp.err()};
  http::ResponsePtr r = *resp;
  // One byte past the cap is let through so that an oversized body can be told from one of exactly
  // 10485760 bytes, which is accepted.
  io::LimitedReader lr(*r->Body, kMaxReply + 1);
  auto body = io::ReadAll(lr);
  (void)r->Body->Close();
  std::string b = body.ok() ? std::move(*body) : std::string();
  Error err = body.ok() ? Error() : body.err();
  if (int64_t(b.size()) >= kMaxReply + 1) err = NewError("API response too large");
  return {std::move(b), std::move(r), err};
}

Result<std::pair<std::string, Key>> Client::CreateKeyWithExpiry(const Context& ctx,
                                                               const KeyCapabilities& caps,
                                                               Duration expiry) const {
  // The cast truncates toward zero: 1500 ms becomes 1, while 500 ms and -500 ms both become 0 and
  // are caught by the non-zero test below.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(expiry).count();
  if (secs < 0) return NewError("expiry must be positive");
  if (secs == 0 && expiry != Duration{0}) {
    return NewError("non-zero expiry must be at least one second");
  }
  // A build without a default must not send a path-only request anywhere.
  if (baseURLOf(*this).empty()) return NewError("oauth: no admin API base URL configured");
  auto js = json::Marshal(createKeyRequest{caps, secs});
  if (!js.ok()) return js.err();
  auto req = http::NewRequest(ctx, "POST", BuildVellnetURL({"keys"}), std::move(*js));
  if (!req.ok()) return req.err();
  auto [body, resp, err] = sendRequest(std::move(*req));
  if (err) return err;
  if (resp->StatusCode != 200) return HandleErrorResponse(body, *resp);
  keyWithSecret k;
  if (Error derr = json::Unmarshal(body, k)) return derr;
  return std::make_pair(std::move(k.Secret), std::move(k.K));
}

Error HandleErrorResponse(std::string_view body, const http::Response& resp) {
  errBody e;
  // A body that does not decode yields an error that quotes it, without the HTTP status.
  if (Error err = json::Unmarshal(body, e)) {
    return Errorf("json: could not unmarshal response body %q: %w", body, err);
  }
  // The code is taken from the reply, not from the Status the body may carry.
  return Error(std::make_shared<ErrResponse>(resp.StatusCode, std::move(e.Message)));
}

}  // namespace hollin::corvane
