// Stand-ins for the engine's tests: a magic socket over the in-memory bindings that records every
// call, and a router that records and can fail.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "base/sync.h"
#include "wgengine/wgengine.h"
#include "wireguard/conn/conntest/conntest.h"

namespace hollin::wgenginetest {

// One list of calls shared by several fakes, so tests can check their order.
class Recorder {
 public:
  void Add(std::string call) {
    MutexLock l(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    MutexLock l(mu_);
    return calls_;
  }
  void Clear() {
    MutexLock l(mu_);
    calls_.clear();
  }

 private:
  Mutex mu_;
  std::vector<std::string> calls_ HOLLIN_GUARDED_BY(mu_);
};

// A binding of a MemNetwork whose endpoints are named by peers' node keys in hex, as the magic
// socket's are.
class KeyedBind final : public conn::Bind {
 public:
  KeyedBind(std::shared_ptr<conntest::MemBind> b, std::shared_ptr<std::map<std::string, std::string>> names)
      : b_(std::move(b)), names_(std::move(names)) {}
  int BatchSize() override { return b_->BatchSize(); }
  Error Close() override { return b_->Close(); }
  Result<conn::OpenResult> Open(uint16_t port) override { return b_->Open(port); }
  Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(std::string_view s) override;
  Error Send(std::span<const std::span<uint8_t>> bufs, const std::shared_ptr<conn::Endpoint>& ep,
             int offset) override {
    return b_->Send(bufs, ep, offset);
  }
  Error SetMark(uint32_t m) override { return b_->SetMark(m); }
  conntest::MemBind& mem() { return *b_; }

 private:
  std::shared_ptr<conntest::MemBind> b_;
  std::shared_ptr<std::map<std::string, std::string>> names_;
};

// A network of fake magic sockets: each registered node key names one binding.
class FakeNetwork {
 public:
  // Registers nk as reachable at the binding called name.
  void Register(const key::NodePublic& nk, const std::string& name);
  std::shared_ptr<KeyedBind> NewBind(const std::string& name);
  conntest::MemNetwork& mem() { return net_; }

 private:
  conntest::MemNetwork net_;
  std::shared_ptr<std::map<std::string, std::string>> names_ =
      std::make_shared<std::map<std::string, std::string>>();
};

class FakeMagicConn final : public wgengine::MagicConn {
 public:
  FakeMagicConn(std::shared_ptr<conn::Bind> bind, std::shared_ptr<Recorder> rec)
      : bind_(std::move(bind)), rec_(std::move(rec)) {}

  Error Close() override;
  std::shared_ptr<conn::Bind> Bind() override { return bind_; }
  key::DiscoPublic DiscoPublicKey() override { return disco_; }
  void SetNetworkUp(bool up) override { rec_->Add(up ? "magic.SetNetworkUp(true)" : "magic.SetNetworkUp(false)"); }
  Error SetPrivateKey(const key::NodePrivate& k) override;
  void SetPreferredPort(uint16_t port) override;
  uint16_t LocalPort() override { return port.load(); }
  bool ShouldPMTUD() override { return wantPMTUD.load(); }
  bool PeerMTUEnabled() override { return pmtud.load(); }
  void UpdatePMTUD() override;
  int DERPs() override { return derps.load(); }
  void UpdateStatus(ipnstate::StatusBuilder&) override { rec_->Add("magic.UpdateStatus"); }
  void Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
            std::function<void(const ipnstate::PingResult&)> cb) override;
  void HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                   const events::DiscoKeyAdvertisement& ad) override;
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic&) override { return {}; }
  void Rebind() override { rec_->Add("magic.Rebind"); }
  void ReSTUN(std::string_view why) override { rec_->Add("magic.ReSTUN(" + std::string(why) + ")"); }
  void InstallCaptureHook(cvtun::CaptureCallback) override { rec_->Add("magic.InstallCaptureHook"); }
  std::string LastRecvActivityOfNodeKey(const key::NodePublic&) override { return "never"; }
  void SetConnectionCounter(cvtun::ConnectionCounter) override { rec_->Add("magic.SetConnectionCounter"); }
  void SetRelayBusyFunc(std::function<void(bool)>) override {}

  std::atomic<uint16_t> port{0};
  std::atomic<bool> wantPMTUD{false};
  std::atomic<bool> pmtud{false};
  std::atomic<int> derps{0};
  // The latency a disco ping answers with.
  std::atomic<double> discoLatency{0.001};

  std::vector<events::DiscoKeyAdvertisement> Advertisements();
  // The node each advertisement was handed on for, in the same order.
  std::vector<key::NodePublic> AdvertisedNodes();

 private:
  std::shared_ptr<conn::Bind> bind_;
  std::shared_ptr<Recorder> rec_;
  key::DiscoPublic disco_ = key::NewDisco().Public();
  Mutex mu_;
  std::vector<events::DiscoKeyAdvertisement> ads_ HOLLIN_GUARDED_BY(mu_);
  std::vector<key::NodePublic> adNodes_ HOLLIN_GUARDED_BY(mu_);
};

// A magic-socket factory handing out fake with bind; the fake is kept in *out.
wgengine::MagicConnFactory FakeMagicConnFactory(std::shared_ptr<conn::Bind> bind,
                                                std::shared_ptr<Recorder> rec,
                                                std::shared_ptr<FakeMagicConn>* out);

class RecordingRouter final : public router::Router {
 public:
  explicit RecordingRouter(std::shared_ptr<Recorder> rec) : rec_(std::move(rec)) {}
  Error Close() override;
  Error Set(const router::Config* cfg) override;
  Error Up() override;

  Error upErr, setErr, setNilErr;
  std::atomic<int> sets{0};

 private:
  std::shared_ptr<Recorder> rec_;
};

// An IPv4 UDP packet from src to dst, ports 12345, with a valid header checksum (the UDP checksum
// is optional in IPv4).
Bytes UDP4(netip::Addr src, netip::Addr dst, std::span<const uint8_t> payload);

}  // namespace hollin::wgenginetest
