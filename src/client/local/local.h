// The typed client of the node's local API. Every call is one HTTP request to the host
// local-corvaned.sock below /localapi/v0/; Dial (or Transport) decides where it goes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/json/decoder.h"
#include "base/sync.h"
#include "client/corvane/apitype/apitype.h"
#include "cvnet/embedded.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/profile.h"
#include "ipn/serve.h"
#include "ipn/ipnstate/ipnstate.h"
#include "vellcfg/filter.h"
#include "vellcfg/map.h"

namespace hollin::local {

inline constexpr std::string_view kLocalAPIHost = "local-corvaned.sock";
inline constexpr std::string_view kLocalAPIAddr = "local-corvaned.sock:80";

// "Access denied: %v": the server answered 403.
class AccessDeniedError final : public ErrorImpl {
 public:
  explicit AccessDeniedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Access denied: " + err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

// "Preconditions failed: %v": the server answered 412.
class PreconditionsFailedError final : public ErrorImpl {
 public:
  explicit PreconditionsFailedError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return "Preconditions failed: " + err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

// Any other unexpected status of a typed request.
class httpStatusError final : public ErrorImpl {
 public:
  httpStatusError(Error err, int status, http::Header header)
      : err_(std::move(err)), HTTPStatus(status), Header(std::move(header)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;

 public:
  int HTTPStatus;
  http::Header Header;
};

// "peer not found"; compared by identity.
const Error& ErrPeerNotFound();

// An open notification stream.
class IPNBusWatcher {
 public:
  IPNBusWatcher(Context ctx, http::ResponsePtr res);
  ~IPNBusWatcher();
  IPNBusWatcher(const IPNBusWatcher&) = delete;
  IPNBusWatcher& operator=(const IPNBusWatcher&) = delete;

  // The next notification; the context's error once it has ended.
  Result<ipn::Notify> Next();
  // Closes the stream once; later calls return no error.
  Error Close();
  // Bounds one notification's size (64 MiB by default).
  void SetMaxValueSize(size_t n) { dec_.SetMaxValueSize(n); }

 private:
  Context ctx_;
  http::ResponsePtr httpRes_;
  json::Decoder dec_;
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
};

struct ProfileStatusResult {
  ipn::LoginProfile Current;
  std::vector<ipn::LoginProfile> All;
};

class Client {
 public:
  // Dials the local API; when absent, the default dialer (Socket, UseSocketOnly) is used.
  http::DialContextFunc Dial;
  // When set, carries every request and Dial is not used.
  http::RoundTripperPtr Transport;
  std::string Socket;
  bool UseSocketOnly = false;
  bool OmitAuth = false;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request the caller built, with none of the reply checks of the typed operations.
  Result<http::ResponsePtr> DoLocalRequest(const http::RequestPtr& req) const;

  Result<std::shared_ptr<apitype::WhoIsResponse>> WhoIs(const Context& ctx, std::string_view addr) const;
  Error IncrementCounter(const Context& ctx, std::string_view name, int64_t delta) const;
  // Null results mean the server answered JSON null.
  Result<std::shared_ptr<ipnstate::Status>> Status(const Context& ctx) const;
  Result<std::shared_ptr<ipnstate::Status>> StatusWithoutPeers(const Context& ctx) const;
  Result<std::shared_ptr<ipn::Prefs>> GetPrefs(const Context& ctx) const;
  Result<std::shared_ptr<ipn::Prefs>> EditPrefs(const Context& ctx, const ipn::MaskedPrefs& mp) const;
  Error Start(const Context& ctx, const ipn::Options& opts) const;
  Error StartLoginInteractive(const Context& ctx) const;
  Error Logout(const Context& ctx) const;
  // On a failure of the second request, Current is still filled beside the error.
  Error ProfileStatus(const Context& ctx, ProfileStatusResult& out) const;
  Result<std::vector<vellcfg::FilterRule>> DebugPacketFilterRules(const Context& ctx) const;
  Result<vellcfg::ClientVersion> CheckUpdate(const Context& ctx) const;
  // config may be null (sent as JSON null, without If-Match).
  Error SetServeConfig(const Context& ctx, const ipn::ServeConfig* config) const;
  Result<std::unique_ptr<IPNBusWatcher>> WatchIPNBus(const Context& ctx, ipn::NotifyWatchOpt mask) const;

 private:
  struct Reply {
    std::string body;
    http::Header header;
  };
  const http::Client& client() const;
  Result<http::ResponsePtr> doLocalRequestNiceError(const http::RequestPtr& req) const;
  Result<Reply> sendWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                                int wantStatus, std::optional<Result<std::string>> body,
                                const http::Header* header) const;
  Result<Reply> send(const Context& ctx, std::string_view method, std::string_view path, int wantStatus,
                     std::optional<Result<std::string>> body = std::nullopt) const;
  Result<net::ConnPtr> defaultDialer(const Context& ctx, std::string_view network, std::string_view addr) const;

  OnceValue<std::shared_ptr<http::Client>> cvClient_;
};

// Called with (local version, server version) when the server's Corvane-Version differs; set
// before the first request, if at all.
void SetVersionMismatchHandler(std::function<void(std::string_view, std::string_view)> fn);

// The status reader the host bridge uses, over a client.
std::shared_ptr<cvnet::StatusClient> NewStatusClient(std::shared_ptr<Client> c);

// Why the daemon is not reachable, from the service manager: "systemd corvaned.service not
// running." or "not running?".
std::string corvanedConnectHint();
// Replaces what runs "systemctl show corvaned.service ..." for the hint (null restores it).
void SetConnectHintRunnerForTest(std::function<Result<std::string>(const Context&)> fn);

}  // namespace hollin::local
