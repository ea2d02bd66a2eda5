/*
 * Carries typed calls to a local daemon over HTTP and decodes its JSON answers. Most calls go
 * through send, sendWithHeaders, doLocalRequestNiceError and DoLocalRequest in that order; each
 * layer adds headers on the way out or turns a failure into a more telling error on the way back.
 * The HTTP client underneath is built once, on first use, and dials either a local TCP port or a
 * socket. WatchIPNBus leaves the chain early because its reply is an open stream, which
 * IPNBusWatcher then owns and closes.
 */
#include "client/local/local.h"

#include <unistd.h>

#include "base/fmt.h"
#include "base/io/io.h"
#include "base/net/errors.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "envknob/envknob.h"
#include "paths/paths.h"
#include "safesocket/safesocket.h"
#include "util/clientmetric/clientmetric.h"
#include "util/osuser/osuser.h"
#include "vellcfg/ids.h"

namespace hollin::local {
namespace {

// Allocated once and never freed, so the handler remains usable while other statics are destroyed
// at exit. The reference is handed out without a lock, which is why the handler has to be set
// before the first request.
std::function<void(std::string_view, std::string_view)>& versionMismatch() {
  static auto* fn = new std::function<void(std::string_view, std::string_view)>;
  return *fn;
}

struct errorJSON {
  std::string Error;
  HOLLIN_RECORD(errorJSON, "local.errorJSON", HOLLIN_FIELD(Error))
};

// Prefers the message the server put in its JSON "Error" field. A body that does not decode, or
// has an empty message, leaves the caller's err in place. Unmarshal returns an Error that is false
// on success, hence the negation.
Error bestError(Error err, std::string_view body) {
  errorJSON j;
  if (!json::Unmarshal(body, j) && !j.Error.empty()) return NewError(j.Error);
  return err;
}

// Like bestError, but falls back to the trimmed raw text, so a plain-text refusal still reaches
// the user.
std::string errorMessageFromBody(std::string_view body) {
  errorJSON j;
  if (!json::Unmarshal(body, j) && !j.Error.empty()) return j.Error;
  return std::string(TrimSpace(body));
}

template <class T>
Result<T> decodeJSON(std::string_view body) {
  T v{};
  if (Error err = json::Unmarshal(body, v)) {
    return Errorf("failed to unmarshal JSON into %s: %w", TypeName<T>(), err);
  }
  return v;
}

// The Result is passed on unopened as the body argument; sendWithHeaders reports a marshalling
// failure before any request is made.
template <class T>
Result<std::string> jsonBody(const T& v) {
  return json::Marshal(v);
}

Result<std::string> systemctlShow(const Context& ctx) {
  // Fixed paths are tried in order and the first executable one is run, so PATH plays no part.
  // With neither present, the ENOENT below makes corvanedConnectHint answer "not running?".
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) {
      return osuser::RunCommand(ctx, p, {"show", "corvaned.service", "--no-page", "--property",
                                         "LoadState,ActiveState,SubState"});
    }
  }
  return ErrnoErr(ENOENT, "exec systemctl");
}

}  // namespace

// One object for the whole process, because callers recognise this error by identity and not by
// its text.
const Error& ErrPeerNotFound() {
  static const Error& err = *new Error(NewError("peer not found"));
  return err;
}

void SetVersionMismatchHandler(std::function<void(std::string_view, std::string_view)> fn) {
  versionMismatch() = std::move(fn);
}

namespace {
std::function<Result<std::string>(const Context&)>& systemctlRunner() {
  static auto* fn = new std::function<Result<std::string>(const Context&)>(systemctlShow);
  return *fn;
}
}  // namespace

void SetConnectHintRunnerForTest(std::function<Result<std::string>(const Context&)> fn) {
  systemctlRunner() = fn ? std::move(fn) : systemctlShow;
}

std::string corvanedConnectHint() {
  auto out = systemctlRunner()(Background());
  if (!out) return "not running?";
  std::map<std::string, std::string, std::less<>> props;
  // Splits the output into Key=Value lines. "LoadState=loaded", "ActiveState=inactive" and
  // "SubState=dead" fill three entries and lead to the systemd answer below. The views point into
  // *out, which outlives the loop.
  for (std::string_view rest = *out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline was taken whole by substr above, so an empty rest ends the
    // loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(line.substr(0, eq))] = std::string(TrimSpace(line.substr(eq + 1)));
  }
  // A missing property reads as an empty string and so counts as not matching. A unit that is not
  // loaded gets the general hint, since there is no service to report on.
  if (props["LoadState"] == "loaded" && !(props["SubState"] == "running" && props["ActiveState"] == "active")) {
    return "systemd corvaned.service not running.";
  }
  return "not running?";
}

Result<net::ConnPtr> Client::defaultDialer(const Context& ctx, std::string_view, std::string_view addr) const {
  // The dialer serves one made-up host name. A request for any other address is refused here
  // instead of being sent to the daemon by mistake.
  if (addr != kLocalAPIAddr) return NewError(Sprintf("unexpected URL address %q", addr));
  if (!UseSocketOnly) {
    if (auto pt = safesocket::LocalTCPPortAndToken()) {
      return net::Dialer().DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(pt->port));
    }
  }
  return safesocket::ConnectContext(ctx, Socket.empty() ? paths::DefaultCorvanedSocket() : Socket);
}

const http::Client& Client::client() const {
  // Runs once, so Dial and Transport must be set before the first request; later changes to them
  // have no effect. Socket and UseSocketOnly are read again at each dial, through the captured
  // this. Client cannot be copied, so that pointer keeps naming the object that holds the
  // transport.
  return *cvClient_.Get([this] {
    auto c = std::make_shared<http::Client>();
    if (Transport) {
      c->Transport = Transport;
    } else {
      auto t = std::make_shared<http::Transport>();
      // At most two idle connections to the one local host; they need no expiry, and the
      // transport's expiry arms a timer per returned connection that lives for the whole period.
      t->IdleConnTimeout = Duration::zero();
      if (Dial) {
        t->DialContext = Dial;
      } else {
        t->DialContext = [this](const Context& ctx, std::string_view network, std::string_view addr) {
          return defaultDialer(ctx, network, addr);
        };
      }
      c->Transport = t;
    }
    return c;
  });
}

Result<http::ResponsePtr> Client::DoLocalRequest(const http::RequestPtr& req) const {
  req->Header.Set("Corvane-Cap", std::to_string(vellcfg::CurrentCapabilityVersion));
  const http::Client& c = client();
  if (!OmitAuth) {
    // The token travels as the password of basic authentication, with an empty user name.
    if (auto pt = safesocket::LocalTCPPortAndToken()) req->SetBasicAuth("", pt->token);
  }
  return c.Do(req);
}

Result<http::ResponsePtr> Client::doLocalRequestNiceError(const http::RequestPtr& req) const {
  auto res = DoLocalRequest(req);
  if (!res) {
    if (const auto* ue = As<http::URLError>(res.err())) {
      // Only a failure to connect earns the service manager's hint. An error after the connection
      // was made says nothing about a stopped daemon and is returned as it is.
      if (const auto* oe = As<net::OpError>(ue->Unwrap()); oe && oe->op() == "dial") {
        std::string path = req->URL.Path;
        return Errorf("Failed to connect to local Corvane daemon for %s; %s Error: %w", path,
                      corvanedConnectHint(), ue->Unwrap());
      }
    }
    return res.err();
  }
  http::ResponsePtr r = *res;
  if (std::string server = r->Header.Get("Corvane-Version"); !server.empty()) {
    std::string local = envknob::IPCVersion();
    // The handler runs for each reply with a differing version, refusals included, so it must cope
    // with repeated calls.
    if (server != local && versionMismatch()) versionMismatch()(local, server);
  }
  // These two statuses have their body read and closed here. With any other status the body is
  // still open on return, and the caller has to close it.
  if (r->StatusCode == 403 || r->StatusCode == 412) {
    auto body = io::ReadAll(*r->Body);
    (void)r->Body->Close();
    Error msg = NewError(errorMessageFromBody(body ? *body : std::string()));
    if (r->StatusCode == 403) return Error(std::make_shared<AccessDeniedError>(msg));
    return Error(std::make_shared<PreconditionsFailedError>(msg));
  }
  return r;
}

// A missing body sends none; a body holding an error ends the call. The reply counts as a success
// only when its status equals wantStatus, so a call expecting 204 fails on 200.
Result<Client::Reply> Client::sendWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                              int wantStatus, std::optional<Result<std::string>> body,
                                              const http::Header* header) const {
  if (body && !*body) return body->err();
  std::string url = "http://" + std::string(kLocalAPIHost) + std::string(path);
  auto req = body ? http::NewRequest(ctx, method, url, std::move(**body)) : http::NewRequest(ctx, method, url);
  if (!req) return req.err();
  // Replaces the whole header set, so it has to come before DoLocalRequest adds the capability
  // version and the credentials.
  if (header) (*req)->Header = *header;
  auto res = doLocalRequestNiceError(*req);
  if (!res) return res.err();
  http::ResponsePtr r = *res;
  auto data = io::ReadAll(*r->Body);
  (void)r->Body->Close();
  if (!data) return data.err();
  if (r->StatusCode == wantStatus) return Reply{std::move(*data), r->Header};
  // A body of {"Error":"boom"} gives the message "boom"; a plain "boom" gives the status text
  // followed by ": boom". The status and headers are kept in the error for callers such as WhoIs.
  Error err = bestError(NewError(Sprintf("%v: %s", r->Status, TrimSpace(*data))), *data);
  return Error(std::make_shared<httpStatusError>(err, r->StatusCode, r->Header));
}

Result<Client::Reply> Client::send(const Context& ctx, std::string_view method, std::string_view path,
                                   int wantStatus, std::optional<Result<std::string>> body) const {
  // Attaches the request reason found in the context. The header lives on this stack frame, which
  // is enough because sendWithHeaders copies it into the request.
  if (auto reason = apitype::RequestReasonHeaderValue(ctx)) {
    http::Header h;
    h.Set(apitype::RequestReasonHeader, *reason);
    return sendWithHeaders(ctx, method, path, wantStatus, std::move(body), &h);
  }
  return sendWithHeaders(ctx, method, path, wantStatus, std::move(body), nullptr);
}

Result<std::shared_ptr<apitype::WhoIsResponse>> Client::WhoIs(const Context& ctx, std::string_view addr) const {
  auto r = send(ctx, "GET", "/localapi/v0/whois?addr=" + http::QueryEscape(addr), 200);
  if (!r) {
    if (const auto* he = As<httpStatusError>(r.err()); he && he->HTTPStatus == 404) return ErrPeerNotFound();
    return r.err();
  }
  return decodeJSON<std::shared_ptr<apitype::WhoIsResponse>>(r->body);
}

Error Client::IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) const {
  if (delta < 0) return NewError("negative delta not allowed");
  std::vector<clientmetric::MetricUpdate> up{{std::string(name), "counter", delta, "add"}};
  auto r = send(ctx, "POST", "/localapi/v0/upload-client-metrics", 200, jsonBody(up));
  return r ? Error() : r.err();
}

Result<std::shared_ptr<ipnstate::Status>> Client::Status(const Context& ctx) const {
  auto r = send(ctx, "GET", "/localapi/v0/status", 200);
  if (!r) return r.err();
  return decodeJSON<std::shared_ptr<ipnstate::Status>>(r->body);
}

Result<std::shared_ptr<ipnstate::Status>> Client::StatusWithoutPeers(const Context& ctx) const {
  auto r = send(ctx, "GET", "/localapi/v0/status?peers=false", 200);
  if (!r) return r.err();
  return decodeJSON<std::shared_ptr<ipnstate::Status>>(r->body);
}

Result<std::shared_ptr<ipn::Prefs>> Client::GetPrefs(const Context& ctx) const {
  auto r = send(ctx, "GET", "/localapi/v0/prefs", 200);
  if (!r) return r.err();
  // Decoding into an existing object means a success never carries a null pointer, unlike
  // EditPrefs and Status, which decode into the pointer itself.
  auto p = std::make_shared<ipn::Prefs>();
  if (Error err = json::Unmarshal(r->body, *p)) return Errorf("invalid prefs JSON: %w", err);
  return p;
}

Result<std::shared_ptr<ipn::Prefs>> Client::EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) const {
  auto r = send(ctx, "PATCH", "/localapi/v0/prefs", 200, jsonBody(mp));
  if (!r) return r.err();
  return decodeJSON<std::shared_ptr<ipn::Prefs>>(r->body);
}

Error Client::Start(const Context& ctx, const ipn::Options& opts) const {
  auto r = send(ctx, "POST", "/localapi/v0/start", 204, jsonBody(opts));
  return r ? Error() : r.err();
}

Error Client::StartLoginInteractive(const Context& ctx) const {
  auto r = send(ctx, "POST", "/localapi/v0/login-interactive", 204);
  return r ? Error() : r.err();
}

Error Client::Logout(const Context& ctx) const {
  auto r = send(ctx, "POST", "/localapi/v0/logout", 204);
  return r ? Error() : r.err();
}

Error Client::ProfileStatus(const Context& ctx, ProfileStatusResult& out) const {
  auto cur = send(ctx, "GET", "/localapi/v0/profiles/current", 200);
  if (!cur) return cur.err();
  auto c = decodeJSON<ipn::LoginProfile>(cur->body);
  if (!c) return c.err();
  // Stored before the second request, so it stays filled when that one fails.
  out.Current = std::move(*c);
  auto all = send(ctx, "GET", "/localapi/v0/profiles/", 200);
  if (!all) return all.err();
  auto a = decodeJSON<std::vector<ipn::LoginProfile>>(all->body);
  if (!a) return a.err();
  out.All = std::move(*a);
  return {};
}

Result<std::vector<vellcfg::FilterRule>> Client::DebugPacketFilterRules(const Context& ctx) const {
  auto r = send(ctx, "POST", "/localapi/v0/debug-packet-filter-rules", 200);
  if (!r) return Errorf("error %w: %s", r.err(), "");
  return decodeJSON<std::vector<vellcfg::FilterRule>>(r->body);
}

Result<vellcfg::ClientVersion> Client::CheckUpdate(const Context& ctx) const {
  auto r = send(ctx, "GET", "/localapi/v0/update/check", 200);
  if (!r) return r.err();
  return decodeJSON<vellcfg::ClientVersion>(r->body);
}

Error Client::SetServeConfig(const Context& ctx, const ipn::ServeConfig* config) const {
  http::Header h;
  // If-Match names the version the caller's edit was based on. A 412 answer comes back as
  // PreconditionsFailedError, wrapped by the message below.
  if (config) h.Set("If-Match", config->ETag);
  Result<std::string> body = config ? json::Marshal(*config) : Result<std::string>(std::string("null"));
  auto r = sendWithHeaders(ctx, "POST", "/localapi/v0/serve-config", 200, std::move(body), &h);
  if (!r) return Errorf("sending serve config: %w", r.err());
  return {};
}

// Skips send, which reads a body to its end and would not return while the stream stays open. On
// success the watcher takes over the response and closes its body.
Result<std::unique_ptr<IPNBusWatcher>> Client::WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask) const {
  auto req = http::NewRequest(ctx, "GET",
                              "http://" + std::string(kLocalAPIHost) + "/localapi/v0/watch-ipn-bus?mask=" +
                                  std::to_string(uint64_t(mask)));
  if (!req) return req.err();
  auto res = doLocalRequestNiceError(*req);
  if (!res) return res.err();
  http::ResponsePtr r = *res;
  if (r->StatusCode != 200) {
    (void)r->Body->Close();
    return NewError(r->Status);
  }
  return std::make_unique<IPNBusWatcher>(ctx, r);
}

// dec_ reads from httpRes_, so httpRes_ must remain declared before it in the class: members are
// initialised in declaration order.
IPNBusWatcher::IPNBusWatcher(Context ctx, http::ResponsePtr res)
    : ctx_(std::move(ctx)), httpRes_(std::move(res)), dec_(*httpRes_->Body) {}

IPNBusWatcher::~IPNBusWatcher() { (void)Close(); }

// Waits for one value from the stream. The lock is not taken, so a waiting Next does not hold up
// Close. A decode error caused by an ended context is replaced by the context's own error.
Result<ipn::Notify> IPNBusWatcher::Next() {
  ipn::Notify n;
  if (Error err = dec_.Decode(n)) {
    if (Error cerr = ctx_.Err()) return cerr;
    return err;
  }
  return n;
}

// The flag makes an explicit Close followed by the destructor close the body once.
Error IPNBusWatcher::Close() {
  MutexLock l(mu_);
  if (closed_) return {};
  closed_ = true;
  return httpRes_->Body->Close();
}

namespace {

class statusClient final : public cvnet::StatusClient {
 public:
  explicit statusClient(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<ipnstate::Status> Status(const Context& ctx) override {
    auto st = c_->Status(ctx);
    if (!st) return st.err();
    // A JSON null from the daemon becomes an empty Status, because this interface returns a value.
    return *st ? **st : ipnstate::Status();
  }

 private:
  std::shared_ptr<Client> c_;
};

}  // namespace

std::shared_ptr<cvnet::StatusClient> NewStatusClient(std::shared_ptr<Client> c) {
  return std::make_shared<statusClient>(std::move(c));
}

}  // namespace hollin::local
