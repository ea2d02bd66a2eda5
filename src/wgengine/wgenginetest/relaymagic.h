// Real magic sockets for the engine's tests: each on the in-process relay hub and a canned
// network-conditions client, so two engines can talk through relays without a network. The
// adapter forwards every call to the socket and records the ones tests check, in the fake's words.
#pragma once

#include <memory>
#include <vector>

#include "base/sync.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/magicsocktest/magicsocktest.h"
#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::wgenginetest {

class RelayMagicConn final : public wgengine::MagicConn {
 public:
  RelayMagicConn(std::shared_ptr<magicsock::Conn> c, std::shared_ptr<Recorder> rec)
      : c_(std::move(c)), rec_(std::move(rec)) {}

  Error Close() override;
  std::shared_ptr<conn::Bind> Bind() override { return c_->Bind(); }
  key::DiscoPublic DiscoPublicKey() override { return c_->DiscoPublicKey(); }
  void SetNetworkUp(bool up) override;
  Error SetPrivateKey(const key::NodePrivate& k) override;
  void SetPreferredPort(uint16_t port) override { c_->SetPreferredPort(port); }
  uint16_t LocalPort() override { return c_->LocalPort(); }
  bool ShouldPMTUD() override { return c_->ShouldPMTUD(); }
  bool PeerMTUEnabled() override { return c_->peerMTUEnabled.load(); }
  void UpdatePMTUD() override { c_->UpdatePMTUD(); }
  int DERPs() override { return c_->DERPs(); }
  void UpdateStatus(ipnstate::StatusBuilder& sb) override { c_->UpdateStatus(sb); }
  void Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
            std::function<void(const ipnstate::PingResult&)> cb) override;
  void HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                   const events::DiscoKeyAdvertisement& ad) override;
  std::vector<uint8_t> PriorityMessageForPeer(const key::NodePublic& peer) override {
    return c_->PriorityMessageForPeer(peer);
  }
  void Rebind() override;
  void ReSTUN(std::string_view why) override;
  void InstallCaptureHook(cvtun::CaptureCallback cb) override { c_->InstallCaptureHook(std::move(cb)); }
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& nk) override {
    return c_->LastRecvActivityOfNodeKey(nk);
  }
  void SetConnectionCounter(cvtun::ConnectionCounter c) override {
    c_->SetConnectionCounter(std::move(c));
  }
  void SetRelayBusyFunc(std::function<void(bool)> f) override { c_->SetRelayBusyFunc(std::move(f)); }

  magicsock::Conn& Sock() { return *c_; }
  // Every advertisement handed on, with the node it was handed on for.
  struct Advertisement {
    key::NodePublic Node;
    events::DiscoKeyAdvertisement Ad;
  };
  std::vector<Advertisement> Advertisements();

 private:
  std::shared_ptr<magicsock::Conn> c_;
  std::shared_ptr<Recorder> rec_;
  Mutex mu_;
  std::vector<Advertisement> ads_ HOLLIN_GUARDED_BY(mu_);
};

// A magic-socket factory making real sockets whose relay clients are hub's and whose network
// reports come from nc; both must outlive the socket. The adapter is kept in *out.
wgengine::MagicConnFactory HubMagicConnFactory(magicsocktest::Hub* hub,
                                               magicsocktest::FakeNetChecker* nc,
                                               std::shared_ptr<Recorder> rec,
                                               std::shared_ptr<RelayMagicConn>* out);

}  // namespace hollin::wgenginetest
