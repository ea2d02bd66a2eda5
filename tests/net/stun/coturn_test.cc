// Our binding request against coturn's STUN service on loopback.
#include <gtest/gtest.h>

#include <string>

#include "base/net/sock.h"
#include "support/coturn.h"
#include "net/stun/stun.h"

namespace hollin::stun {
namespace {

using testsupport::Coturn;

TEST(Coturn, AnswersWithOurTxIDAndAddress) {
  Coturn srv;
  ASSERT_TRUE(srv.ok()) << "cannot start turnserver";
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto c = net::ListenPacket(std::string(host) == "::1" ? "udp6" : "udp4",
                               std::string(host) == "::1" ? "[::1]:0" : "127.0.0.1:0");
    ASSERT_TRUE(c.ok()) << c.err().Message();
    netip::AddrPort to = netip::AddrPortFrom(netip::MustParseAddr(host), srv.port());
    TxID tx = NewTxID();
    auto req = Request(tx);
    // A fresh Response has no error but also no valid address, which is why the loop tests both:
    // on err alone it would never send.
    Response r;
    // The server is ready once it answers; ask until it does.
    for (int i = 0; i < 100 && (r.err || !r.addr.IsValid()); i++) {
      ASSERT_TRUE((*c)->WriteToUDPAddrPort(req, to).ok());
      (void)(*c)->SetReadDeadline(DefaultClock().Now().Add(std::chrono::milliseconds(100)));
      uint8_t buf[1500];
      auto got = (*c)->ReadFromUDPAddrPort(buf);
      // A timeout sends the same request again with the same tx, so a late answer to an earlier
      // try still counts. 100 tries of 100 ms give up after about 10 seconds.
      if (!got.ok()) continue;
      r = ParseResponse(std::span<const uint8_t>(buf, got->n));
    }
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.tx, tx);
    // Nothing rewrites addresses on loopback, so the server must see the socket's own address and
    // port.
    EXPECT_EQ(r.addr, (*c)->LocalAddrPort());
    (void)(*c)->Close();
  }
}

}  // namespace
}  // namespace hollin::stun
