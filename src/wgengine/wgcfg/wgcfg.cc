#include "wgengine/wgcfg/wgcfg.h"

#include <algorithm>
#include <span>

#include "base/task.h"
#include "util/clientmetric/clientmetric.h"

namespace hollin::wgcfg {

bool Config::Equal(const Config& other) const {
  // Compare the keys first and unconditionally so the time spent says nothing about them.
  const bool keys = PrivateKey.Equal(other.PrivateKey);
  return keys && Addresses == other.Addresses;
}

bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::unique_ptr<Config> Clone(const Config* c) {
  if (c == nullptr) return nullptr;
  return std::make_unique<Config>(c->Clone());
}

int QueueSize(int cpus) { return std::clamp(cpus * 4, 1, 1024); }

namespace {

class MetricCounter final : public device::Counter {
 public:
  explicit MetricCounter(clientmetric::Metric* m) : m_(m) {}
  void Add(int64_t n) override { m_->Add(n); }

 private:
  clientmetric::Metric* m_;
};

std::shared_ptr<device::Counter> counter(std::string_view name) {
  return std::make_shared<MetricCounter>(clientmetric::NewCounter(name));
}

}  // namespace

const device::Metrics& DeviceMetrics() {
  static const device::Metrics m{
      counter("wireguard_message_initiation_tx_attempt_initial"),
      counter("wireguard_message_initiation_tx_attempt_retry"),
      counter("wireguard_message_response_tx_attempt"),
      counter("wireguard_message_cookie_reply_tx_attempt"),
      counter("wireguard_handshake_initiator_completed"),
      counter("wireguard_handshake_responder_completed"),
      counter("wireguard_message_transport_rx_dropped_replay"),
  };
  return m;
}

std::shared_ptr<device::Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                          std::shared_ptr<conn::Bind> bind, device::Logger log,
                                          std::vector<device::Option> extra) {
  const int q = QueueSize(NumCPU());
  std::vector<device::Option> opts{device::WithQueueInboundSize(q),
                                   device::WithQueueOutboundSize(q),
                                   device::WithMetrics(DeviceMetrics())};
  for (auto& o : extra) opts.push_back(std::move(o));
  return device::Device::NewDevice(std::move(tun), std::move(bind), std::move(log),
                                   std::move(opts));
}

device::PeerLookupFunc NewPeerLookupFunc(Logf logf, std::shared_ptr<conn::Bind> bind,
                                         PeerConfigFunc fn) {
  return [logf = std::move(logf), bind = std::move(bind),
          fn = std::move(fn)](const device::NoisePublicKey& pk)
             -> std::optional<device::NewPeerConfig> {
    if (!fn) return std::nullopt;
    auto [pc, ok] = fn(key::NodePublicFromRaw32(pk.span()));
    if (!ok) return std::nullopt;
    auto ep = bind->ParseEndpoint(pk.HexString());
    if (!ep.ok()) {
      logf("wgcfg: failed to parse endpoint for peer %x: %v",
           std::span<const uint8_t>(pk.b.data(), 8), ep.err());
      return std::nullopt;
    }
    return device::NewPeerConfig{std::move(pc.AllowedIPs), pc.PresharedKey,
                                 std::move(ep).value()};
  };
}

}  // namespace hollin::wgcfg
