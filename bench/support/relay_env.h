// The test relay server on IPv4 loopback and clients of it, for the benchmarks that measure the
// relay alone or against what runs over it.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/io/io.h"
#include "base/tls/tls.h"
#include "derp/derphttp/derphttp.h"
#include "net/netmon/netmontest/netmontest.h"
#include "support/derpserver/derpserver.h"
#include "util/eventbus/eventbus.h"

namespace hollin::benchsupport {

struct RelayEnv {
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<netmontest::Monitor> mon = netmontest::Monitor::New(bus);
  std::unique_ptr<derpserver::Server> server;

  RelayEnv() {
    derpserver::Options o;
    o.IPv6 = false;
    server = derpserver::Server::Start(o);
  }

  // A connected client, or null when it could not connect (a loaded host can take long): the
  // benchmark reports that rather than the run ending.
  std::unique_ptr<derphttp::Client> client(const key::NodePrivate& k) {
    vellcfg::DERPNode n;
    n.Name = "1a";
    n.HostName = "relay1";
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    n.DERPPort = server->Port4();
    vellcfg::DERPRegion r;
    r.RegionID = vellcfg::DERPRegionID(1);
    r.RegionCode = "b";
    r.Nodes.emplace();
    r.Nodes->push_back(n);
    auto c = derphttp::Client::NewRegionClient(k, Discard(), mon->Get(),
                                                [r] { return std::optional(r); });
    auto cfg = std::make_shared<tls::Config>();
    cfg->RootCAs = server->Roots();
    c->TLSConfig = cfg;
    for (int attempt = 0; attempt < 3; attempt++) {
      if (!c->Connect(Background())) return c;
    }
    return nullptr;
  }
};

}  // namespace hollin::benchsupport
