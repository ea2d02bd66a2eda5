/*
 * Checks the parts of the net library that need no real socket: splitting and joining host and
 * port, looking up port names, the texts and matching of wrapped errors, and a connection that
 * replays a prefix. The expected error texts are compared in full, so a change of wording in the
 * library shows up here.
 */
#include <gtest/gtest.h>

#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/errors.h"
#include "base/net/io.h"

namespace hollin::net {
namespace {

TEST(Addr, SplitAndJoinHostPort) {
  // A non-null err marks an input that must fail with exactly that text; host and port are then
  // left null and are not looked at.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", nullptr},
      {"example.com:https", "example.com", "https", nullptr},
      {":8080", "", "8080", nullptr},
      {"local-corvaned.sock:80", "local-corvaned.sock", "80", nullptr},
      {"1.2.3.4", nullptr, nullptr, "address 1.2.3.4: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().Message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    // Joining the parts and splitting again must give the same pair, which needs JoinHostPort to
    // put the brackets back around "::1".
    EXPECT_EQ(*SplitHostPort(JoinHostPort(r->host, r->port)), *r);
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  // value_or(0) turns a failed lookup into a plain mismatch.
  EXPECT_EQ(LookupPort("tcp", "https").value_or(0), 443);
  EXPECT_EQ(LookupPort("udp", "65535").value_or(0), 65535);
  // One past the largest port, 65535.
  EXPECT_FALSE(LookupPort("tcp", "65536").ok());
  EXPECT_FALSE(LookupPort("tcp", "no-such-service-name").ok());
}

TEST(Errors, TextsAndMatching) {
  auto local = TCPAddr(netip::MustParseAddrPort("10.0.0.1:5"));
  auto remote = TCPAddr(netip::MustParseAddrPort("10.0.0.2:80"));
  // With both addresses the text reads "local->remote"; the cause stays reachable through the
  // wrapper for Is and IsTimeout.
  Error timeout = OpErr("read", "tcp", local, remote, ErrDeadlineExceeded());
  EXPECT_EQ(timeout.Message(), "read tcp 10.0.0.1:5->10.0.0.2:80: i/o timeout");
  EXPECT_TRUE(IsTimeout(timeout));
  EXPECT_TRUE(Is(timeout, ErrDeadlineExceeded()));
  // Without a local address the text names the remote alone. The errno must match ErrConnRefused
  // and must not count as a timeout.
  Error refused = OpErr("dial", "tcp", nullptr, remote, ErrnoErr(ECONNREFUSED, "connect"));
  EXPECT_EQ(refused.Message(), "dial tcp 10.0.0.2:80: connect: connection refused");
  EXPECT_TRUE(Is(refused, ErrConnRefused()));
  EXPECT_FALSE(IsTimeout(refused));
  // With neither address the cause follows the network directly, and As still finds the DNSError
  // inside.
  Error lookup = OpErr("dial", "tcp", nullptr, nullptr,
                       Error(std::make_shared<DNSError>("no such host", "x.invalid", "", false, true)));
  EXPECT_EQ(lookup.Message(), "dial tcp: lookup x.invalid: no such host");
  EXPECT_TRUE(As<DNSError>(lookup)->IsNotFound());
}

TEST(PrefixConn, ReadsPrefixFirst) {
  // An in-memory connection: reads come from the string, and writes claim full success while
  // discarding the data.
  class Fake final : public Conn {
   public:
    StringReader r{"-from-conn"};
    Result<size_t> Read(std::span<uint8_t> p) override { return r.Read(p); }
    Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
    Error Close() override { return {}; }
    Error SetReadDeadline(Time) override { return {}; }
    Error SetWriteDeadline(Time) override { return {}; }
    AddrPtr LocalAddr() const override { return TextAddr("mem", "here"); }
    AddrPtr RemoteAddr() const override { return TextAddr("mem", "there"); }
  };
  auto c = WithPrefix(std::make_shared<Fake>(), "buffered");
  // ReadAll goes on to the end of the stream, so this shows that the prefix comes first, once, and
  // that reading then passes to the wrapped connection.
  EXPECT_EQ(*ReadAll(*c), "buffered-from-conn");
  EXPECT_EQ(c->LocalAddr()->String(), "here");
}

}  // namespace
}  // namespace hollin::net
