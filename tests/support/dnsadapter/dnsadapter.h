// The packet engine's part for DNS tests: serves a DNS manager's Query on a loopback UDP socket
// and its HandleTCPConn on a loopback TCP listener of the same port.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/net/sock.h"
#include "base/task.h"
#include "net/dns/manager.h"

namespace hollin::testsupport {

class DNSAdapter {
 public:
  explicit DNSAdapter(dns::Manager& m) : m_(m) {
    for (int i = 0; i < 20 && !udp_; i++) {
      auto t = net::Listen("tcp4", "127.0.0.1:0");
      if (!t.ok()) continue;
      auto u = net::ListenUDP("udp4", (*t)->AddrPort());
      if (!u.ok()) {
        (void)(*t)->Close();
        continue;
      }
      tcp_ = *t;
      udp_ = *u;
    }
    if (!udp_) return;
    // Several readers answer on their own tasks, as the stack's packet tasks would.
    for (int i = 0; i < kReaders; i++) wg_.Go("dnsadapter.udp", [this] { serveUDP(); });
    wg_.Go("dnsadapter.tcp", [this] { serveTCP(); });
  }
  ~DNSAdapter() {
    if (udp_) (void)udp_->Close();
    if (tcp_) (void)tcp_->Close();
    wg_.Wait();
  }
  uint16_t port() const { return tcp_ ? tcp_->AddrPort().Port() : 0; }

 private:
  void serveUDP() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto r = udp_->ReadFromUDPAddrPort(buf);
      if (!r.ok()) return;
      auto resp = m_.Query(Background(), std::span<const uint8_t>(buf.data(), r->n), "udp", r->from);
      if (resp.ok()) (void)udp_->WriteToUDPAddrPort(*resp, r->from);
    }
  }
  void serveTCP() {
    for (;;) {
      auto c = tcp_->AcceptTCP();
      if (!c.ok()) return;
      auto conn = *c;
      wg_.Go("dnsadapter.conn", [this, conn] { m_.HandleTCPConn(conn, conn->RemoteAddrPort()); });
    }
  }

  static constexpr int kReaders = 16;
  dns::Manager& m_;
  std::shared_ptr<net::UDPConn> udp_;
  std::shared_ptr<net::TCPListener> tcp_;
  WaitGroup wg_;
};

}  // namespace hollin::testsupport
