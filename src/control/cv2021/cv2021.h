// The control client's HTTP client to the coordination server: HTTP/2 with prior knowledge over
// the Noise channel, one pooled connection shared by every request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/signal.h"
#include "base/sync.h"
#include "control/controlhttp/controlhttp.h"
#include "net/dnscache/dnscache.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "vellcfg/map.h"
#include "vellcfg/register.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::cv2021 {

inline constexpr size_t maxEarlyPayloadSize = 10 << 20;  // 10 MiB

struct ClientOpts {
  std::string ServerURL;  // required, http or https
  key::MachinePrivate PrivKey;
  key::MachinePublic ServerPubKey;
  dnscache::DialContextFunc Dialer;  // the node dialer's SystemDial; required
  hollin::Logf Logf;                 // null: the standard logger
  netmon::Monitor* NetMon = nullptr;
  std::shared_ptr<dnscache::Resolver> DNSCache;
  controlhttp::HealthTracker* HealthTracker = nullptr;
  std::shared_ptr<const tls::CertPool> ExtraRootCAs;
  std::function<std::optional<vellcfg::ControlDialPlan>()> DialPlan;  // asked once per dial
  uint16_t ProtocolVersion = 0;  // 0: the current capability version
};

// One pooled Noise connection. The first read takes the optional early payload off the stream.
class Conn final : public net::Conn {
 public:
  Conn(controlhttp::ClientConnPtr c, std::function<void()> onClose);
  Result<size_t> Read(std::span<uint8_t> p) override;
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override;
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

  // After the first read has finished: the payload, or the error that broke the connection.
  const Signal& earlyPayloadReady() const { return earlyPayloadReady_; }
  std::optional<vellcfg::EarlyNoise> earlyPayload() const;
  Error earlyPayloadErr() const;

 private:
  void readHeader();

  controlhttp::ClientConnPtr c_;
  std::function<void()> onClose_;
  Once closeOnce_;
  Once readHeaderOnce_;
  mutable Mutex mu_;
  std::string replay_ HOLLIN_GUARDED_BY(mu_);  // the 9 bytes read when there was no payload
  Error readerErr_ HOLLIN_GUARDED_BY(mu_);
  std::optional<vellcfg::EarlyNoise> earlyPayload_ HOLLIN_GUARDED_BY(mu_);
  Signal earlyPayloadReady_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> NewClient(ClientOpts opts);
  ~Client();

  Result<http::ResponsePtr> Do(http::RequestPtr req);
  template <class T>
  Result<http::ResponsePtr> DoWithBody(const Context& ctx, std::string_view method, std::string_view path,
                                       const T& body, const key::NodePublic& nodeKey) {
    auto b = json::Marshal(body);
    if (!b.ok()) return b.err();
    return doWithJSON(ctx, method, path, std::move(*b), nodeKey);
  }
  static void AddLBHeader(http::Request& req, const key::NodePublic& nodeKey);
  Error Close();
  void CloseIdleConnections();

  const std::string& host() const { return host_; }
  const std::string& httpPort() const { return httpPort_; }
  const std::string& httpsPort() const { return httpsPort_; }
  size_t poolSize();

 private:
  Client() = default;
  Result<http::ResponsePtr> doWithJSON(const Context& ctx, std::string_view method, std::string_view path,
                                       std::string body, const key::NodePublic& nodeKey);
  Result<net::ConnPtr> dial(const Context& ctx);

  http::Client http_;
  std::shared_ptr<http::Transport> transport_;
  hollin::Logf logf_;
  ClientOpts opts_;
  std::string host_, httpPort_, httpsPort_;
  Mutex mu_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  uint64_t nextHandle_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> connPool_ HOLLIN_GUARDED_BY(mu_);
};

// The dial time budget for a plan: 5 s, raised to each candidate's delay plus limit, plus 5 s,
// kept within 5 to 60 s; 10 s without a plan.
Duration dialBudget(const std::optional<vellcfg::ControlDialPlan>& plan);

}  // namespace hollin::cv2021
