#include "types/nettype/nettype.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/errors.h"

namespace hollin::nettype {
namespace {

// A socket of a kind the stack would make: both a platform packet socket and a PacketConn.
class DualSocket final : public net::PacketConn, public nettype::PacketConn {
 public:
  Result<net::Packet> ReadFrom(std::span<uint8_t>) override { return net::ErrClosed(); }
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return p.size();
  }
  Error Close() override {
    ++closes;
    return {};
  }
  net::AddrPtr LocalAddr() const override { return net::UDPAddr(netip::MustParseAddrPort("127.0.0.1:9")); }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  Result<UDPPacket> ReadFromUDPAddrPort(std::span<uint8_t>) override { return net::ErrClosed(); }
  Result<size_t> WriteToUDPAddrPort(std::span<const uint8_t> b, netip::AddrPort) override {
    return b.size();
  }
  int closes = 0;
};

// A platform packet socket with nothing more.
class PlainSocket final : public net::PacketConn {
 public:
  Result<net::Packet> ReadFrom(std::span<uint8_t>) override { return net::ErrClosed(); }
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return p.size();
  }
  Error Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
};

class FakeListener final : public PacketListener {
 public:
  Result<net::PacketConnPtr> ListenPacket(const Context&, std::string_view network,
                                          std::string_view address) override {
    calls.push_back(std::string(network) + " " + std::string(address));
    if (err) return err;
    return socket;
  }
  std::vector<std::string> calls;
  Error err;
  net::PacketConnPtr socket;
};

TEST(PacketListenerAdapterTest, PassesErrorsThroughAndKeepsOwnSockets) {
  auto fake = std::make_shared<FakeListener>();
  auto pl = MakePacketListenerWithNetIP(fake);

  fake->err = NewError("listen udp4 127.0.0.1:53: bind: address already in use");
  auto failed = pl->ListenPacket(Background(), "udp4", "127.0.0.1:53");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.err(), fake->err);  // the very error, not a copy
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"udp4 127.0.0.1:53"}));

  auto dual = std::make_shared<DualSocket>();
  fake->err = Error();
  fake->socket = dual;
  auto ok = pl->ListenPacket(Background(), "udp", ":0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->get(), static_cast<nettype::PacketConn*>(dual.get()));
  EXPECT_EQ(fake->calls.back(), "udp :0");
}

TEST(PacketListenerAdapterDeathTest, ASocketWithoutTheOperationsIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fake = std::make_shared<FakeListener>();
  fake->socket = std::make_shared<PlainSocket>();
  auto pl = MakePacketListenerWithNetIP(fake);
  EXPECT_DEATH((void)pl->ListenPacket(Background(), "udp", ":0"), "PacketConn operations");
}

TEST(PacketListenerAdapterTest, SystemSocketsOnLoopback) {
  auto pl = MakePacketListenerWithNetIP(std::make_shared<StdPacketListener>());
  auto a = pl->ListenPacket(Background(), "udp4", "127.0.0.1:0");
  auto b = pl->ListenPacket(Background(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(a.ok()) << a.err().Message();
  ASSERT_TRUE(b.ok()) << b.err().Message();
  netip::AddrPort aAddr = net::AddrPortOf((*a)->LocalAddr());
  netip::AddrPort bAddr = net::AddrPortOf((*b)->LocalAddr());
  ASSERT_NE(bAddr.Port(), 0);

  const std::string msg = "ping";
  auto n = (*a)->WriteToUDPAddrPort(AsBytes(msg), bAddr);
  ASSERT_TRUE(n.ok()) << n.err().Message();
  EXPECT_EQ(*n, msg.size());
  std::vector<uint8_t> buf(64);
  ASSERT_FALSE((*b)->SetReadDeadline(Time::FromSys(std::chrono::system_clock::now()).Add(seconds(10))));
  auto got = (*b)->ReadFromUDPAddrPort(buf);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->n), msg);
  EXPECT_EQ(got->from, aAddr);

  // A deadline in the past fails the read as a timeout.
  ASSERT_FALSE((*b)->SetReadDeadline(Time::UnixNano(1)));
  auto timedOut = (*b)->ReadFromUDPAddrPort(buf);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(IsTimeout(timedOut.err())) << timedOut.err().Message();

  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE((*a)->WriteToUDPAddrPort(AsBytes(msg), bAddr).ok());
}

TEST(HalfCloserTest, SystemTCPAndOtherConnections) {
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  auto client = net::Dial("tcp4", (*ln)->AddrPort().String());
  ASSERT_TRUE(client.ok()) << client.err().Message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server.ok());

  auto hc = AsHalfCloser(*client);
  ASSERT_NE(hc, nullptr);
  ASSERT_FALSE(hc->CloseWrite());
  std::vector<uint8_t> buf(8);
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), net::ErrEOF()));
  // The other direction still works.
  ASSERT_TRUE((*server)->Write(AsBytes(std::string("ok"))).ok());
  auto back = (*client)->Read(buf);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, 2u);
  (void)(*client)->Close();
  (void)(*server)->Close();
  (void)(*ln)->Close();
}

// A stream connection of its own kind that can half-close.
class HalfClosingConn final : public net::Conn, public HalfCloser {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error CloseRead() override { return {}; }
  Error CloseWrite() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
};

// One that cannot.
class StreamOnlyConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
};

TEST(HalfCloserTest, OwnImplementationsAndNone) {
  auto own = std::make_shared<HalfClosingConn>();
  EXPECT_EQ(AsHalfCloser(own).get(), static_cast<HalfCloser*>(own.get()));
  EXPECT_EQ(AsHalfCloser(std::make_shared<StreamOnlyConn>()), nullptr);
  EXPECT_EQ(AsHalfCloser(nullptr), nullptr);
}

// The user-space stack's kind of UDP socket: connected and unconnected at once.
class StackUDP final : public ConnPacketConn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Result<net::Packet> ReadFrom(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return p.size();
  }
  Error Close() override {
    ++closes;
    return {};
  }
  Error SetReadDeadline(Time t) override {
    read = t;
    return {};
  }
  Error SetWriteDeadline(Time t) override {
    write = t;
    return NewError("write deadline unsupported");
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  int closes = 0;
  Time read, write;
};

TEST(ConnPacketConnTest, OneCloseAndBothDeadlinesThroughEitherFace) {
  auto s = std::make_shared<StackUDP>();
  ConnPacketConn* both = s.get();
  net::Conn* conn = s.get();
  net::PacketConn* packet = s.get();
  (void)both->Close();
  (void)conn->Close();
  (void)packet->Close();
  EXPECT_EQ(s->closes, 3);
  Time t = Time::Unix(1700000000, 0);
  Error err = both->SetDeadline(t);
  EXPECT_EQ(err.Message(), "write deadline unsupported");
  EXPECT_EQ(s->read, t);
  EXPECT_EQ(s->write, t);
}

}  // namespace
}  // namespace hollin::nettype
