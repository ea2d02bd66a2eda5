// DNS over TCP on the service address, as any client may speak it: the input is what the client
// sends, all at once, before it reads a byte of the answers. Every answer must be a well-formed
// frame holding a DNS message, and a session must keep a bounded number of tasks however the
// client pipelines.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/dnsmessage/dnsmessage.h"
#include "base/io/io.h"
#include "base/task.h"
#include "net/cvdial/cvdial.h"
#include "net/dns/manager.h"
#include "net/memnet/memnet.h"
#include "net/netmon/netmon.h"
#include "util/eventbus/eventbus.h"

using namespace hollin;

namespace {

// Local names only: nothing is forwarded anywhere.
struct Service {
  std::unique_ptr<netmon::Monitor> mon = netmon::Monitor::NewStatic();
  std::shared_ptr<cvdial::Dialer> d = std::make_shared<cvdial::Dialer>();
  eventbus::Bus bus = eventbus::New();
  std::unique_ptr<dns::Manager> m;
  Service() {
    d->SetNetMon(mon.get());
    m = std::make_unique<dns::Manager>(Logf(), dns::NewNoopManager(), health::Tracker(), d.get(), nullptr,
                                       nullptr, "linux", bus);
    dns::Config c;
    c.Routes[dnsname::FQDN("net.example.")] = {};
    c.Hosts[dnsname::FQDN("a.net.example.")] = {netip::MustParseAddr("100.64.0.1")};
    c.Hosts[dnsname::FQDN("b.net.example.")] = {netip::MustParseAddr("fd7a:115c:a1e0::2")};
    if (m->Set(c)) abort();
  }
};

Service& service() {
  static Service* s = new Service();  // kept for the process: one manager serves every input
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& s = service();
  auto in = std::make_shared<memnet::Pipe>("queries", size + 1);
  auto out = std::make_shared<memnet::Pipe>("answers", 512);
  auto server = std::make_shared<memnet::ConnHalf>(in, out);
  memnet::ConnHalf client(out, in);
  WaitGroup wg;
  wg.Go("dns.tcp.session", [&s, server] { s.m->HandleTCPConn(server, netip::MustParseAddrPort("127.0.0.1:5353")); });
  if (!in->Write({data, size}).ok()) abort();
  (void)in->Close();  // the client's end of stream follows its bytes
  for (;;) {
    uint8_t l[2];
    if (io::ReadFull(client, l)) break;
    std::vector<uint8_t> m(size_t(l[0] << 8 | l[1]));
    if (io::ReadFull(client, m)) abort();  // a frame is never cut short
    dnsmessage::Parser p;
    if (!p.Start(m).ok()) abort();
  }
  wg.Wait();
  // Pool threads stay parked for seconds, so their number is the recent high-water mark: a coarse
// check (this client reads as fast as it can), the exact bound is the session test's.
  if (GetTaskPoolStats().threads > 128) abort();
  return 0;
}
