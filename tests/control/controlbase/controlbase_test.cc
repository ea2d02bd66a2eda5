#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/crypto/chacha20poly1305.h"
#include "base/eventually.h"
#include "base/fmt.h"
#include "base/net/errors.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "control/controlbase/conn.h"
#include "support/controlserver/noise_responder.h"

namespace hollin::controlbase {
namespace {

using testsupport::RecordPeer;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connection fed scripted chunks: each Read returns at most one chunk (or part of it), then
// EOF; writes are collected, and can be made to fail.
class scriptConn final : public net::Conn {
 public:
  void Feed(std::string chunk) {
    MutexLock l(mu);
    chunks.push_back(std::move(chunk));
  }
  Result<size_t> Read(std::span<uint8_t> p) override {
    MutexLock l(mu);
    reads++;
    if (chunks.empty()) return net::ErrEOF();
    std::string& c = chunks.front();
    size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    MutexLock l(mu);
    if (failWritesAfter == 0) return writeErr;
    if (failWritesAfter > 0) failWritesAfter--;
    writes.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  Error Close() override {
    closed = true;
    return {};
  }
  Error SetReadDeadline(Time t) override {
    deadlines.push_back(t);
    return {};
  }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }

  Mutex mu;
  std::deque<std::string> chunks;
  std::vector<std::string> writes;
  std::vector<Time> deadlines;
  int reads = 0;
  int failWritesAfter = -1;  // -1: never
  Error writeErr = NewError("link down");
  bool closed = false;
};

struct handshaken {
  std::shared_ptr<scriptConn> raw;
  ConnPtr conn;
  testsupport::ResponderResult server;
};

handshaken handshake(uint16_t version = 148) {
  key::MachinePrivate serverKey = key::NewMachine();
  key::MachinePrivate machineKey = key::NewMachine();
  auto d = ClientDeferred(machineKey, serverKey.Public(), version);
  EXPECT_TRUE(d.ok());
  auto server = testsupport::RespondIK(d->Initiation, serverKey, version);
  EXPECT_TRUE(server.ok()) << server.err().Message();
  EXPECT_EQ(server->clientMachineKey, machineKey.Public());
  handshaken h;
  h.raw = std::make_shared<scriptConn>();
  h.raw->Feed(std::string(server->response.begin(), server->response.end()));
  auto c = d->Continue(Background(), h.raw);
  EXPECT_TRUE(c.ok()) << c.err().Message();
  h.conn = *c;
  h.server = *server;
  EXPECT_EQ(h.conn->HandshakeHash(), server->handshakeHash);
  EXPECT_EQ(h.conn->Peer(), serverKey.Public());
  return h;
}

std::string serverRecord(const handshaken& h, uint64_t counter, std::string_view p) {
  return RecordPeer::Seal(h.server.txKey, counter, bytes(p));
}

std::string readSome(Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = c.Read(net::AsMutableBytes(out));
  EXPECT_TRUE(r.ok()) << r.err().Message();
  out.resize(r.ok() ? *r : 0);
  return out;
}

TEST(ControlBase, InitiationLayout) {
  key::MachinePrivate serverKey = key::NewMachine();
  auto d = ClientDeferred(key::NewMachine(), serverKey.Public(), 0x1234);
  ASSERT_TRUE(d.ok());
  const auto& m = d->Initiation;
  EXPECT_EQ(m[0], 0x12);
  EXPECT_EQ(m[1], 0x34);
  EXPECT_EQ(m[2], 1);
  EXPECT_EQ(getU16(&m[3]), 96);
  EXPECT_EQ(protocolVersionPrologue(148), "Corvane Control Protocol v148");
}

TEST(ControlBase, HandshakeAndRecordsBothWays) {
  handshaken h = handshake();
  h.raw->Feed(serverRecord(h, 0, "hello"));
  EXPECT_EQ(readSome(*h.conn, 100), "hello");

  ASSERT_TRUE(h.conn->Write(bytes("ping")).ok());
  ASSERT_EQ(h.raw->writes.size(), 1u);
  auto peerConn = std::make_shared<scriptConn>();
  peerConn->Feed(h.raw->writes[0]);
  RecordPeer peer(peerConn, h.server.rxKey, h.server.txKey);
  auto got = peer.ReadRecord();
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(*got, "ping");
}

TEST(ControlBase, LongWriteSplitsWithConsecutiveBigEndianNonces) {
  handshaken h = handshake();
  std::string data(4078, 'x');
  data.back() = 'y';
  auto n = h.conn->Write(bytes(data));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4078u);
  ASSERT_EQ(h.raw->writes.size(), 2u);
  EXPECT_EQ(h.raw->writes[0].size(), 3u + 4077 + 16);
  EXPECT_EQ(h.raw->writes[1].size(), 3u + 1 + 16);
  EXPECT_EQ(h.raw->writes[0], RecordPeer::Seal(h.server.rxKey, 0, bytes(data).first(4077)));
  EXPECT_EQ(h.raw->writes[1], RecordPeer::Seal(h.server.rxKey, 1, bytes("y")));
  auto be = testsupport::BigEndianNonce(1);
  EXPECT_EQ(be[11], 1);
  EXPECT_EQ(be[4], 0);
  EXPECT_EQ(std::string(4, '\0'), std::string(be.begin(), be.begin() + 4));
  EXPECT_TRUE(h.conn->Write({}).ok());
  EXPECT_EQ(h.raw->writes.size(), 2u);
}

TEST(ControlBase, EmptyRecordIsSkippedAndTwoRecordsComeFromOneRead) {
  handshaken h = handshake();
  h.raw->Feed(serverRecord(h, 0, "") + serverRecord(h, 1, "one") + serverRecord(h, 2, "two"));
  int before = h.raw->reads;
  // Both come back from one Read: one network read for the first 3 bytes, one for the rest.
  EXPECT_EQ(readSome(*h.conn, 100), "onetwo");
  EXPECT_EQ(h.raw->reads - before, 2);
  // A small buffer takes them a piece at a time.
  h.raw->Feed(serverRecord(h, 3, "abc") + serverRecord(h, 4, "def"));
  EXPECT_EQ(readSome(*h.conn, 2), "ab");
  EXPECT_EQ(readSome(*h.conn, 2), "cd");
  EXPECT_EQ(readSome(*h.conn, 10), "ef");
}

TEST(ControlBase, FailureInABufferedRecordComesWithTheNextRead) {
  handshaken h = handshake();
  std::string bad = serverRecord(h, 1, "bad");
  bad[4] ^= 1;
  h.raw->Feed(serverRecord(h, 0, "good") + bad);
  EXPECT_EQ(readSome(*h.conn, 100), "good");
  std::array<uint8_t, 10> b;
  EXPECT_TRUE(Is(h.conn->Read(b).err(), crypto::ErrOpen()));
  EXPECT_TRUE(Is(h.conn->Read(b).err(), net::ErrClosed()));
}

TEST(ControlBase, ShortReadsAndPartialCopies) {
  handshaken h = handshake();
  std::string rec = serverRecord(h, 0, "abcdef");
  for (char c : rec) h.raw->Feed(std::string(1, c));
  EXPECT_EQ(readSome(*h.conn, 4), "abcd");
  EXPECT_EQ(readSome(*h.conn, 4), "ef");
}

TEST(ControlBase, OversizedRecordFailsEveryRead) {
  handshaken h = handshake();
  h.raw->Feed(std::string("\x04\x0f\xfe", 3));  // 4094
  for (int i = 0; i < 2; i++) {
    std::array<uint8_t, 10> b;
    auto r = h.conn->Read(b);
    ASSERT_FALSE(r.ok());
    auto* tb = As<errReadTooBig>(r.err());
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->requested, 4097u);
    EXPECT_EQ(r.err().Message(), "requested read of 4097 bytes exceeds max allowed Noise frame size");
    EXPECT_FALSE(IsTimeout(r.err()));
  }
}

TEST(ControlBase, WrongTypeIsDroppedAndTheConnectionGoesOn) {
  handshaken h = handshake();
  std::string bad = serverRecord(h, 0, "zz");
  bad[0] = 5;
  h.raw->Feed(bad + serverRecord(h, 0, "ok"));
  std::array<uint8_t, 10> b;
  auto r = h.conn->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "received message with unexpected type 5, want 4");
  EXPECT_EQ(readSome(*h.conn, 10), "ok");
}

TEST(ControlBase, TamperedRecordKillsOnlyTheReceiveDirection) {
  handshaken h = handshake();
  std::string rec = serverRecord(h, 0, "secret");
  rec[5] ^= 1;
  h.raw->Feed(rec);
  std::array<uint8_t, 10> b;
  auto r = h.conn->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), crypto::ErrOpen()));
  r = h.conn->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), net::ErrClosed()));
  EXPECT_TRUE(h.conn->Write(bytes("still")).ok());
}

TEST(ControlBase, FailedWriteIsStickyAsPartialWrite) {
  handshaken h = handshake();
  h.raw->failWritesAfter = 1;
  std::string data(5000, 'a');
  auto r = h.conn->Write(bytes(data));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "link down");
  EXPECT_EQ(net::Written(r.err()), 4077u);
  r = h.conn->Write(bytes("x"));
  ASSERT_FALSE(r.ok());
  ASSERT_NE(As<errPartialWrite>(r.err()), nullptr);
  EXPECT_EQ(r.err().Message(), "cipher state desynchronized due to partial write (link down)");
  EXPECT_TRUE(Is(r.err(), h.raw->writeErr));
}

TEST(ControlBase, CloseEndsBothDirections) {
  handshaken h = handshake();
  EXPECT_TRUE(h.conn->Close().ok());
  EXPECT_TRUE(h.raw->closed);
  std::array<uint8_t, 4> b;
  EXPECT_TRUE(Is(h.conn->Read(b).err(), net::ErrClosed()));
  EXPECT_TRUE(Is(h.conn->Write(bytes("x")).err(), net::ErrClosed()));
}

TEST(ControlBase, HandshakeResponseErrors) {
  struct tc {
    std::string name, response, want;
  };
  const tc cases[] = {
      {"short response", std::string("\x02\x00\x2f", 3) + std::string(47, 'a'),
       "wrong length 47 received for handshake response"},
      {"empty server error", std::string("\x03\x00\x00", 3), "server error: \"\""},
      {"server error", std::string("\x03\x00\x04", 3) + "nope", "server error: \"nope\""},
      {"unknown type", std::string("\x07\x00\x00", 3), "unexpected response message type 7"},
      {"no header", std::string("\x02", 1), "reading response header: unexpected EOF"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
    ASSERT_TRUE(d.ok());
    auto raw = std::make_shared<scriptConn>();
    raw->Feed(c.response);
    auto r = d->Continue(Background(), raw);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Message(), c.want);
    EXPECT_FALSE(raw->closed);
  }
}

TEST(ControlBase, ResponseFromAnotherServerFailsToDecrypt) {
  key::MachinePrivate serverKey = key::NewMachine();
  auto d = ClientDeferred(key::NewMachine(), serverKey.Public(), 148);
  ASSERT_TRUE(d.ok());
  auto server = testsupport::RespondIK(d->Initiation, serverKey, 148);
  ASSERT_TRUE(server.ok());
  auto resp = server->response;
  resp[40] ^= 0x80;
  auto raw = std::make_shared<scriptConn>();
  raw->Feed(std::string(resp.begin(), resp.end()));
  auto r = d->Continue(Background(), raw);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err().Message(), testing::StartsWith("decrypting payload: "));
}

// The handshake's read on a real socket is bounded by its context, whatever clock the deadline is
// on: a fake clock's time, behind or ahead of the real one, is never read as a socket deadline.
TEST(ControlBase, HandshakeReadEndsWithItsContext) {
  enum class End { kAnswered, kFakeDeadline, kCancel };
  struct tc {
    std::string name;
    Time clockStart;
    End end;
  };
  const tc cases[] = {
      {"answered on a clock behind the real one", Time::Unix(1000000000, 0), End::kAnswered},
      {"fake deadline ahead of the real clock", Time::Unix(4000000000, 0), End::kFakeDeadline},
      {"cancelled without a deadline", Time::Unix(1000000000, 0), End::kCancel},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    key::MachinePrivate serverKey = key::NewMachine();
    auto d = ClientDeferred(key::NewMachine(), serverKey.Public(), 148);
    ASSERT_TRUE(d.ok());
    auto ln = net::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    auto client = net::Dial("tcp4", (*ln)->Addr()->String());
    ASSERT_TRUE(client.ok());
    auto server = (*ln)->Accept();
    ASSERT_TRUE(server.ok());
    FakeClock clock(c.clockStart);
    auto ctx = c.end == End::kCancel ? WithCancel(Background())
                                     : WithTimeout(Background(), std::chrono::seconds(30), &clock);
    Signal done;
    Result<ConnPtr> r = NewError("not run");
    std::thread t([&] {
      r = d->Continue(ctx.ctx, *client);
      done.Close();
    });
    std::optional<testsupport::ResponderResult> resp;
    switch (c.end) {
      case End::kAnswered: {
        auto rr = testsupport::RespondIK(d->Initiation, serverKey, 148);
        ASSERT_TRUE(rr.ok());
        resp = *rr;
        EXPECT_FALSE(net::WriteAll(**server, resp->response));
        break;
      }
      case End::kFakeDeadline:
        clock.Advance(std::chrono::seconds(31));
        break;
      case End::kCancel:
        ctx.cancel();
        break;
    }
    EXPECT_TRUE(Eventually([&] { return done.Closed(); }));
    if (!done.Closed()) (void)(*server)->Close();  // ends a read the context failed to end
    t.join();
    ctx.cancel();
    EXPECT_EQ(r.ok(), c.end == End::kAnswered) << (r.ok() ? "" : r.err().Message());
    if (r.ok() && resp) {
      // The context has ended; the connection handed on still reads.
      EXPECT_FALSE(net::WriteString(**server, RecordPeer::Seal(resp->txKey, 0, bytes("hi"))));
      EXPECT_EQ(readSome(**r, 16), "hi");
    }
    (void)(*server)->Close();
    (void)(*client)->Close();
    (void)(*ln)->Close();
  }
}

TEST(ControlBaseDeathTest, ContinuationRunsOnce) {
  auto d = ClientDeferred(key::NewMachine(), key::NewMachine().Public(), 148);
  ASSERT_TRUE(d.ok());
  auto raw = std::make_shared<scriptConn>();
  raw->Feed(std::string("\x03\x00\x00", 3));
  ASSERT_FALSE(d->Continue(Background(), raw).ok());
  raw->Feed(std::string(51, '\x02'));
  EXPECT_DEATH((void)d->Continue(Background(), raw), "attempted to use symmetricState after Split");
}

TEST(ControlBaseDeathTest, NonceLimits) {
  nonce n;
  EXPECT_EQ(n.Bytes(), (std::array<uint8_t, 12>{}));
  n.Increment();
  EXPECT_EQ(n.Bytes()[11], 1);
  EXPECT_TRUE(n.Valid());
}

}  // namespace
}  // namespace hollin::controlbase
