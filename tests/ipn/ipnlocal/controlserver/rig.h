// One backend on the real control client against the scripted test coordination server, and a
// watcher collecting notifications; shared by this directory's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually.h"
#include "base/signal.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/notify.h"
#include "ipn/ipnlocal/road.h"
#include "support/controlserver/control_server.h"
#include "support/controlserver/machine_api.h"
#include "types/key/disco.h"
#include "types/key/node.h"

namespace hollin::ipnlocal::cstest {

inline std::string str(const json::Value& v, std::string_view k) {
  const json::Value* f = v.Find(k);
  return f && f->IsString() ? f->AsString() : std::string();
}

using roadtest::Watcher;

// A Watcher predicate: some notification so far satisfies p.
inline std::function<bool(const std::vector<ipn::Notify>&)> anyOf(
    std::function<bool(const ipn::Notify&)> p) {
  return [p = std::move(p)](const std::vector<ipn::Notify>& ns) {
    return std::any_of(ns.begin(), ns.end(), p);
  };
}

// The server, its machine endpoints and a backend whose control client is the real one.
struct Rig {
  testsupport::ControlServer server{testsupport::ControlServer::Options{}};
  testsupport::MachineAPI api{server};
  std::unique_ptr<ipnlocaltest::TestBackend> t;
  // The peer the maps carry: node 2, 100.64.0.2.
  const std::string peerKey = key::NewNode().Public().String();
  const std::string peerDisco = key::NewDisco().Public().String();

  explicit Rig(int loginFlags = LoginFlagOSNeutralProfiles) {
    envknob::Setenv("CV_ASSUME_NETWORK_UP_FOR_TEST", "true");
    ipnlocaltest::TestBackendOptions o;
    o.realClock = true;
    o.loginFlags = loginFlags;
    t = ipnlocaltest::newTestBackend(o);
    if (!t->b) return;
    t->b->SetControlClientGetterForTesting(nullptr);  // the real factory
  }
  ~Rig() {
    if (::testing::Test::HasFailure() && t) {
      std::string tail;
      for (const auto& l : t->logs.Lines()) tail += l + "\n";
      if (tail.size() > 6000) tail = tail.substr(tail.size() - 6000);
      std::cerr << "--- backend log\n" << tail;
    }
    t.reset();  // shuts the backend (and its control client) down first
    server.Close();
  }
  localBackendImpl& b() { return *t->b; }

  Error Start(bool wantRunning, std::string authKey = "") {
    ipn::Options so;
    ipn::Prefs p = ipn::NewPrefs();
    p.ControlURL = "http://" + server.Addr();
    p.WantRunning = wantRunning;
    so.UpdatePrefs = p;
    so.AuthKey = std::move(authKey);
    return t->b->Start(so);
  }

  size_t Registers() { return api.Requests("/machine/register").size(); }

  // The node key the node registered with ("" before any registration).
  std::string NodeKey() {
    auto reqs = api.Requests("/machine/register");
    return reqs.empty() ? std::string() : str(reqs.back(), "NodeKey");
  }

  // A full map response: the self node under nodeKey, node 2 as the one peer.
  std::string FullMap(const std::string& nodeKey, bool peerOnline = false) const {
    return R"({"Node":{"ID":1,"StableID":"n1","Name":"self.example.test.","User":7,"Key":")" + nodeKey +
           R"(","MachineAuthorized":true,"Addresses":["100.64.0.1/32"],"AllowedIPs":["100.64.0.1/32"],"HomeDERP":1},)" +
           R"("Peers":[{"ID":2,"StableID":"n2","Name":"peer.example.test.","User":7,"Key":")" + peerKey +
           R"(","DiscoKey":")" + peerDisco +
           R"(","MachineAuthorized":true,"Addresses":["100.64.0.2/32"],"AllowedIPs":["100.64.0.2/32"],"HomeDERP":1,"Online":)" +
           (peerOnline ? "true" : "false") + "}]," +
           R"("Domain":"example.test","UserProfiles":[{"ID":7,"LoginName":"alice@example.test","DisplayName":"Alice"}],)" +
           R"("DERPMap":{"Regions":{"1":{"RegionID":1,"RegionCode":"t","RegionName":"test","Nodes":[{"Name":"1a","RegionID":1,"HostName":"127.0.0.1","IPv4":"127.0.0.1","IPv6":"none","STUNPort":-1,"DERPPort":1}]}}},)" +
           R"("PacketFilter":[{"SrcIPs":["*"],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]}]})";
  }

  // Turns WantRunning on, which logs the node in.
  bool WantRunning() {
    ipn::MaskedPrefs mp;
    mp.Prefs.WantRunning = true;
    mp.WantRunningSet = true;
    auto r = t->b->EditPrefs(mp);
    if (!r.ok()) ADD_FAILURE() << "EditPrefs: " << r.err().Message();
    return r.ok();
  }

  // Starts, logs in (the server's default answer authorizes) and streams one full map; true at
  // Starting.
  bool LogInWithMap(const std::string& authKey = "hskey-test") {
    if (Error e = Start(false, authKey)) {
      ADD_FAILURE() << "Start: " << e.Message();
      return false;
    }
    if (!WantRunning()) return false;
    if (!Eventually([&] { return api.StreamsOpened() > 0; })) {
      ADD_FAILURE() << "no map stream opened";
      return false;
    }
    api.SendMap(FullMap(NodeKey()));
    if (!Eventually([&] { return t->b->State() == ipn::State::Starting; })) {
      ADD_FAILURE() << "state " << ipn::String(t->b->State());
      return false;
    }
    return true;
  }

  // Peer 2 as the node backend knows it now (deltas change it in place), or null.
  std::shared_ptr<const vellcfg::Node> Peer() {
    auto [p, ok] = t->b->currentNode()->PeerByID(vellcfg::NodeID(2));
    return ok && p.Valid() ? std::shared_ptr<const vellcfg::Node>(p.AsStruct()) : nullptr;
  }
};

}  // namespace hollin::ipnlocal::cstest
