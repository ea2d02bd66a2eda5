// A live node for the bridge: the library's own node server, registered with a coordination
// server in this process that logs it in with a pre-auth key. The factory counts the servers the
// bridge made and has not closed yet, so a test can tell whether a node is running.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "cvnet/server.h"
#include "envknob/envknob.h"
#include "internal/harmony/bridge.h"
#include "support/controlserver/control_server.h"
#include "support/meshcontrol/mesh_control.h"

namespace hollin::harmonytest {

inline constexpr const char* kLiveAuthKey = "hskey-bridge-live";

// Forwards to the node server; counts itself open until its first Close.
class CountedNode final : public cvnet::EmbeddedNode {
 public:
  CountedNode(std::shared_ptr<cvnet::Server> s, std::shared_ptr<std::atomic<int>> open)
      : s_(std::move(s)), open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ~CountedNode() override { (void)Close(); }
  Result<ipnstate::Status> Up(const Context& ctx) override { return s_->Up(ctx); }
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override { return s_->LocalClient(); }
  Result<net::ConnPtr> Dial(const Context& ctx, std::string_view network, std::string_view address) override {
    return s_->Dial(ctx, network, address);
  }
  std::pair<netip::Addr, netip::Addr> CorvaneIPs() override { return s_->CorvaneIPs(); }
  Error Close() override {
    Error err = s_->Close();
    if (!closed_.exchange(true)) open_->fetch_sub(1);
    return err;
  }

 private:
  std::shared_ptr<cvnet::Server> s_;
  std::shared_ptr<std::atomic<int>> open_;
  std::atomic<bool> closed_{false};
};

class LiveControl {
 public:
  LiveControl() {
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "1");
    cs_ = std::make_unique<testsupport::ControlServer>(testsupport::ControlServer::Options{});
    testsupport::MeshControl::Options mo;
    mo.AuthKeys = {kLiveAuthKey};
    mc_ = std::make_unique<testsupport::MeshControl>(*cs_, mo);
    harmony::SetNodeFactoryForTest([open = open_](const harmony::NodeParams& p) -> cvnet::EmbeddedNodePtr {
      auto s = std::make_shared<cvnet::Server>();
      s->Hostname = p.Hostname;
      s->Dir = p.Dir;
      s->ControlURL = p.ControlURL;
      s->Logf = p.Logf;
      return std::make_shared<CountedNode>(std::move(s), open);
    });
  }
  ~LiveControl() {
    harmony::SetNodeFactoryForTest({});
    mc_->Close();
    cs_->Close();
  }
  LiveControl(const LiveControl&) = delete;
  LiveControl& operator=(const LiveControl&) = delete;

  // The bridge configuration for a node of this control in dir, proxy on a free port.
  std::string Config(const std::string& dir) const {
    return R"({"statedir":")" + dir + R"(","control":"http://)" + cs_->Addr() + R"(","authkey":")" +
           kLiveAuthKey + R"(","proxylisten":"127.0.0.1:0"})";
  }
  // Drops the coordination server's record of past requests, which is test state, not the node's.
  void ForgetServerRecords() { cs_->ForgetRequests(); }
  // Servers made and not closed.
  int OpenNodes() const { return open_->load(); }

 private:
  std::unique_ptr<testsupport::ControlServer> cs_;
  std::unique_ptr<testsupport::MeshControl> mc_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace hollin::harmonytest
