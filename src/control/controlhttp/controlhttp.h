// Opens the Noise channel to the coordination server: the initiation rides in an HTTP/1.1
// upgrade request, and the handshake finishes on the connection the 101 answer hands over.
// Port 80 and port 443 are raced, and a dial plan's addresses with their own delays and limits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/tls/x509.h"
#include "control/controlbase/conn.h"
#include "net/dnscache/dnscache.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/machine.h"
#include "vellcfg/map.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::controlhttp {

// What the dialer asks of the node's health tracker.
class HealthTracker : public tlsdial::HealthReporter {
 public:
  // Whether the previous call was less than 120 s ago; records this call's time.
  virtual bool LastNoiseDialWasRecent() = 0;
};

// "macos-screen-time": registered for the coordination protocol's sake; nothing here raises it.
const health::Warnable* ScreenTimeWarnable();

// A health tracker (absent: nothing) as the dialer's HealthTracker.
class TrackerHealth final : public HealthTracker {
 public:
  explicit TrackerHealth(health::Tracker t) : tls_(std::move(t)) {}
  void SetTLSConnectionError(std::string_view host, Error err) override {
    tls_.SetTLSConnectionError(host, std::move(err));
  }
  void SetMITMDetected(std::optional<std::string> manufacturer) override {
    tls_.SetMITMDetected(std::move(manufacturer));
  }
  bool LastNoiseDialWasRecent() override { return tls_.tracker().LastNoiseDialWasRecent(); }

 private:
  tlsdial::TrackerReporter tls_;
};

// The Noise connection the dialer hands out.
class ClientConn final : public net::Conn {
 public:
  explicit ClientConn(controlbase::ConnPtr c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override { return c_->Close(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
  const controlbase::ConnPtr& Noise() const { return c_; }

 private:
  controlbase::ConnPtr c_;
};
using ClientConnPtr = std::shared_ptr<ClientConn>;

// Filled by its caller for one dial.
struct Dialer {
  std::string Hostname;  // required
  key::MachinePrivate MachineKey;
  key::MachinePublic ControlKey;
  uint16_t ProtocolVersion = 0;
  std::string HTTPPort;   // empty: "80"
  std::string HTTPSPort;  // empty: "443"; "none" disables the TLS attempt
  dnscache::DialContextFunc Dialer;  // the node's system dialer; null: a plain one
  std::shared_ptr<dnscache::Resolver> DNSCache;
  hollin::Logf Logf;  // null silences the dialer
  netmon::Monitor* NetMon = nullptr;
  controlhttp::HealthTracker* HealthTracker = nullptr;
  std::shared_ptr<const tls::CertPool> ExtraRootCAs;
  std::optional<vellcfg::ControlDialPlan> DialPlan;
  std::function<Result<std::optional<http::URL>>(const http::Request&)> proxyFunc;
  std::atomic<bool> logPort80Failure{false};
  bool omitCertErrorLogging = false;
  Duration testFallbackDelay{0};
  hollin::Clock* Clock = nullptr;  // null: DefaultClock()

  // The caller's context bounds the whole dial, dial plan included. Every task it starts has
  // ended when it returns.
  Result<ClientConnPtr> Dial(const Context& ctx);

  // Internal steps, exposed for tests.
  Result<ClientConnPtr> dial(const Context& ctx);
  Result<ClientConnPtr> dialHostOpt(const Context& ctx, netip::Addr optAddr, const std::string& optACEHost);
  Result<ClientConnPtr> dialURL(const Context& ctx, const http::URL& u, netip::Addr optAddr,
                                const std::string& optACEHost);
  Result<net::ConnPtr> tryURLUpgrade(const Context& ctx, const http::URL& u, netip::Addr optAddr,
                                     const std::string& optACEHost, const controlbase::initiationMessage& init);
  bool forceNoise443();

 private:
  hollin::Clock& clock() { return Clock ? *Clock : DefaultClock(); }
};

// Registers the dialer's knobs.
void Register();

}  // namespace hollin::controlhttp
