// The frame client against a hand-driven server end over an in-memory pipe, and the sealed records
// against PyNaCl.
#include "derp/derp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/output_batch.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/strconv.h"
#include "net/memnet/memnet.h"

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hollin::derp {
namespace {

using ::testing::HasSubstr;

struct logs {
  Mutex mu;
  std::vector<std::string> lines;
  Logf fn() {
    return Logf([this](std::string_view format, std::span<const FmtArg> args) {
      MutexLock l(mu);
      lines.push_back(VSprintf(format, args));
    });
  }
  std::vector<std::string> get() {
    MutexLock l(mu);
    return lines;
  }
};

std::string frame(FrameType t, std::string_view payload) {
  std::string s(1, char(t));
  uint32_t n = uint32_t(payload.size());
  s += char(n >> 24);
  s += char(n >> 16);
  s += char(n >> 8);
  s += char(n);
  s += payload;
  return s;
}

std::string raw(const key::NodePublic& k) { return std::string(k.Raw32().begin(), k.Raw32().end()); }

std::string serverKeyPayload(const key::NodePublic& k, size_t extra = 0) {
  return std::string(kMagic.begin(), kMagic.end()) + raw(k) + std::string(extra, 'x');
}

// The server's end: writes raw bytes, reads whole frames.
struct peer {
  // First, so it outlives the pipe, whose deadline timers may run on it.
  FakeClock clock;
  key::NodePrivate priv = key::NewNode();
  key::NodePrivate clientPriv = key::NewNode();
  memnet::ConnPair conns = memnet::NewConn("derp", 1 << 22);
  io::BufferedReader br{conns.second.get()};
  logs log;

  void write(std::string_view b) { ASSERT_FALSE(io::WriteString(*conns.second, b)); }

  Result<std::unique_ptr<Client>> connect(ClientOptions o = {}) {
    o.clock = &clock;
    return Client::New(clientPriv, conns.first, std::make_unique<io::BufferedReader>(conns.first.get()),
                       std::make_unique<io::BufferedWriter>(conns.first.get()), log.fn(), std::move(o));
  }

  std::unique_ptr<Client> handshake(ClientOptions o = {}) {
    write(frame(FrameType::ServerKey, serverKeyPayload(priv.Public())));
    auto c = connect(std::move(o));
    EXPECT_TRUE(c.ok()) << c.err().Message();
    auto info = readFrame();
    EXPECT_EQ(info.first, FrameType::ClientInfo);
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::pair<FrameType, std::string> readFrame() {
    auto h = ReadFrameHeader(br);
    if (!h.ok()) return {FrameType(0), h.err().Message()};
    std::string p(h->len, '\0');
    if (Error e = io::ReadFull(br, io::AsMutableBytes(p))) return {FrameType(0), e.Message()};
    return {h->type, p};
  }

  std::string sealedInfo(std::string_view js) {
    auto s = priv.SealTo(clientPriv.Public(), AsBytes(js));
    return std::string(s->begin(), s->end());
  }
};

TEST(DerpClient, HandshakeSendsSealedClientInfo) {
  peer p;
  p.write(frame(FrameType::ServerKey, serverKeyPayload(p.priv.Public(), 8)));  // 48 bytes
  auto c = p.connect({.CanAckPings = true, .AppName = "app"});
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ((*c)->ServerPublicKey(), p.priv.Public());
  auto [t, payload] = p.readFrame();
  ASSERT_EQ(t, FrameType::ClientInfo);
  ASSERT_GT(payload.size(), kKeyLen + kNonceLen + 16);
  EXPECT_EQ(payload.substr(0, 32), raw(p.clientPriv.Public()));
  auto open = p.priv.OpenFrom(p.clientPriv.Public(), AsBytes(payload).subspan(32));
  ASSERT_TRUE(open);
  EXPECT_EQ(std::string(open->begin(), open->end()),
            R"({"version":2,"CanAckPings":true,"AppName":"app"})");
}

TEST(DerpClient, ServerKeyGivenReadsNothing) {
  peer p;
  auto c = p.connect({.ServerPub = p.priv.Public()});
  ASSERT_TRUE(c.ok()) << c.err().Message();
  EXPECT_EQ(p.readFrame().first, FrameType::ClientInfo);
  // A server-key frame that arrives anyway is skipped.
  p.write(frame(FrameType::ServerKey, serverKeyPayload(p.priv.Public())));
  p.write(frame(FrameType::KeepAlive, ""));
  auto m = (*c)->Recv();
  ASSERT_TRUE(m.ok()) << m.err().Message();
  EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*m));
}

TEST(DerpClient, HandshakeFailures) {
  struct tc {
    const char* name;
    std::function<std::string(const key::NodePublic&)> greeting;
    std::string appName;
    std::string want;
  };
  std::vector<tc> cases = {
      {"oversized server key frame",
       [](const key::NodePublic&) { return frame(FrameType::ServerKey, std::string(1025, 'x')); }, "",
       "derp.Client: failed to receive server key: frame header size 1025 exceeds reader limit of 1024"},
      {"wrong frame type",
       [](const key::NodePublic& k) { return frame(FrameType::ClientInfo, serverKeyPayload(k)); }, "",
       "derp.Client: failed to receive server key: invalid server greeting"},
      {"bad magic",
       [](const key::NodePublic& k) { return frame(FrameType::ServerKey, "DERQ" + serverKeyPayload(k).substr(4)); },
       "", "derp.Client: failed to receive server key: invalid server greeting"},
      {"short",
       [](const key::NodePublic& k) { return frame(FrameType::ServerKey, serverKeyPayload(k).substr(0, 39)); },
       "", "derp.Client: failed to receive server key: invalid server greeting"},
      {"app name of 33 bytes", nullptr, std::string(33, 'a'),
       "invalid AppName \"" + std::string(33, 'a') + "\""},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    if (c.greeting) p.write(c.greeting(p.priv.Public()));
    p.write(frame(FrameType::KeepAlive, ""));  // what a too-eager client would read
    auto r = p.connect({.AppName = c.appName});
    ASSERT_FALSE(r.ok());
    std::string want = c.want;
    if (c.appName.size() > 40) want = Sprintf("invalid AppName %.40q", c.appName);
    EXPECT_EQ(r.err().Message(), want);
    if (!c.greeting) {
      // Refused before any I/O: the keep-alive is still unread and nothing was written.
      EXPECT_EQ(p.br.Buffered(), 0u);
      (void)p.conns.first->Close();
      EXPECT_EQ(p.readFrame().first, FrameType(0));
    }
  }
}

TEST(DerpClient, SendLimitsAndFrames) {
  peer p;
  auto c = p.handshake();
  key::NodePublic dst = key::NewNode().Public();
  std::string big(kMaxPacketSize, 'p');
  ASSERT_FALSE(c->Send(dst, AsBytes(big)));
  auto [t, payload] = p.readFrame();
  EXPECT_EQ(t, FrameType::SendPacket);
  EXPECT_EQ(payload.size(), kKeyLen + kMaxPacketSize);
  EXPECT_EQ(payload.substr(0, 32), raw(dst));

  std::string tooBig(kMaxPacketSize + 1, 'p');
  EXPECT_EQ(c->Send(dst, AsBytes(tooBig)).Message(), "derp.Send: packet too big: 65537");

  uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_FALSE(c->SendPong(ping));
  ASSERT_FALSE(c->NotePreferred(true));
  ASSERT_FALSE(c->WatchConnectionChanges());
  // Nothing of the refused packet reached the wire: the next frame is the pong.
  auto f = p.readFrame();
  EXPECT_EQ(f.first, FrameType::Pong);
  EXPECT_EQ(f.second, std::string("\1\2\3\4\5\6\7\x08"));
  f = p.readFrame();
  EXPECT_EQ(f.first, FrameType::NotePreferred);
  EXPECT_EQ(f.second, std::string("\1"));
  f = p.readFrame();
  EXPECT_EQ(f.first, FrameType::WatchConns);
  EXPECT_EQ(f.second, "");
}

// Counts the writes that reach the connection: one per flush of the client's buffer.
struct countingWriter final : io::Writer {
  io::Writer* w;
  std::atomic<int> writes{0};
  explicit countingWriter(io::Writer* to) : w(to) {}
  Result<size_t> Write(std::span<const uint8_t> b) override {
    writes.fetch_add(1);
    return w->Write(b);
  }
};

TEST(DerpClient, SendBatchWritesInOrderWithOneFlush) {
  struct tc {
    std::string name;
    std::vector<size_t> sizes;  // kMaxPacketSize + 1: refused
    std::string err;
    size_t frames;  // SendPacket frames on the wire
  };
  const size_t tooBig = kMaxPacketSize + 1;
  const std::vector<tc> cases = {
      {"three", {100, 1280, 1}, "", 3},
      {"one", {64}, "", 1},
      {"empty packet", {0, 10}, "", 2},
      {"refused in the middle", {100, tooBig, 200}, "derp.Send: packet too big: 65537", 1},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    p.write(frame(FrameType::ServerKey, serverKeyPayload(p.priv.Public())));
    countingWriter cw(p.conns.first.get());
    auto cl = Client::New(p.clientPriv, p.conns.first,
                          std::make_unique<io::BufferedReader>(p.conns.first.get()),
                          std::make_unique<io::BufferedWriter>(&cw, 1 << 20), p.log.fn(),
                          ClientOptions{.clock = &p.clock});
    ASSERT_TRUE(cl.ok()) << cl.err().Message();
    ASSERT_EQ(p.readFrame().first, FrameType::ClientInfo);
    std::vector<std::string> bodies;
    std::vector<key::NodePublic> dsts;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      bodies.push_back(std::string(c.sizes[i], char('a' + i)));
      dsts.push_back(key::NewNode().Public());
    }
    std::vector<OutPacket> out;
    for (size_t i = 0; i < bodies.size(); i++) out.push_back({dsts[i], AsBytes(bodies[i])});
    const int before = cw.writes.load();
    EXPECT_EQ((*cl)->SendBatch(out).Message(), c.err);
    EXPECT_EQ(cw.writes.load() - before, 1);
    for (size_t i = 0; i < c.frames; i++) {
      auto [t, payload] = p.readFrame();
      EXPECT_EQ(t, FrameType::SendPacket);
      EXPECT_EQ(payload, raw(dsts[i]) + bodies[i]);
    }
    // The connection stays usable after a refused packet: the next frame is the pong.
    uint8_t ping[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_FALSE((*cl)->SendPong(ping));
    EXPECT_EQ(p.readFrame().first, FrameType::Pong);
  }
}

// TrySend never holds its caller: with a room probe that says yes, the frame is Send's; with one
// that says no, it waits for a task that writes it; without a probe, nothing is written.
TEST(DerpClient, TrySendNeverHoldsItsCaller) {
  struct tc {
    const char* name;
    bool probe, room;
    bool want;
  } cases[] = {
      {"room", true, true, true},
      {"no room", true, false, true},
      {"no probe", false, false, false},
  };
  const key::NodePublic dst = key::NewNode().Public();
  const std::string body(100, 'b');
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    std::atomic<size_t> asked{0};
    ClientOptions o;
    if (c.probe) {
      o.WritableNow = [&, room = c.room](size_t n) {
        asked = n;
        return room;
      };
    }
    auto cl = p.handshake(std::move(o));
    ASSERT_NE(cl, nullptr);
    Error err = NewError("untouched");
    EXPECT_EQ(cl->TrySend(dst, AsBytes(body), &err), c.want);
    if (c.probe) {
      EXPECT_EQ(asked.load(), kPacketOverhead + body.size());
    }
    EXPECT_EQ(err.Message(), c.want ? "" : "untouched");
    // Whatever TrySend did, the next frame on the wire is either its packet or the pong.
    uint8_t ping[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    ASSERT_FALSE(cl->SendPong(ping));
    auto f = p.readFrame();
    if (c.want) {
      EXPECT_EQ(f.first, FrameType::SendPacket);
      EXPECT_EQ(f.second, raw(dst) + body);
      f = p.readFrame();
    }
    EXPECT_EQ(f.first, FrameType::Pong);
  }
}

// A writer whose writes can be held in the stream (the first one after block is set stops
// until release), counting the writes that reach the connection.
struct gatedWriter final : io::Writer {
  io::Writer* w;
  std::atomic<bool> block{false};
  std::atomic<int> writes{0};
  Signal entered, release;
  explicit gatedWriter(io::Writer* to) : w(to) {}
  Result<size_t> Write(std::span<const uint8_t> b) override {
    if (block.exchange(false)) {
      entered.Close();
      release.Wait();
    }
    writes.fetch_add(1);
    return w->Write(b);
  }
};

// The frames in exactly n bytes from the server's end, split by hand from the wire bytes.
std::vector<std::pair<uint8_t, std::string>> wireFrames(peer& p, size_t n) {
  std::string bytes(n, '\0');
  EXPECT_FALSE(io::ReadFull(p.br, io::AsMutableBytes(bytes)));
  std::vector<std::pair<uint8_t, std::string>> out;
  size_t at = 0;
  while (at + 5 <= bytes.size()) {
    const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t len = size_t(h[1]) << 24 | size_t(h[2]) << 16 | size_t(h[3]) << 8 | size_t(h[4]);
    out.emplace_back(h[0], bytes.substr(at + 5, len));
    at += 5 + len;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

struct gatedClient {
  peer p;
  gatedWriter gw{p.conns.first.get()};
  std::unique_ptr<Client> c;
  explicit gatedClient(std::function<bool(size_t)> writable = [](size_t) { return true; },
                       std::function<void(bool)> onBusy = nullptr) {
    p.write(frame(FrameType::ServerKey, serverKeyPayload(p.priv.Public())));
    ClientOptions o{.clock = &p.clock};
    o.WritableNow = std::move(writable);
    o.OnBusy = std::move(onBusy);
    auto cl = Client::New(p.clientPriv, p.conns.first,
                          std::make_unique<io::BufferedReader>(p.conns.first.get()),
                          std::make_unique<io::BufferedWriter>(&gw, 1 << 20), p.log.fn(), std::move(o));
    EXPECT_TRUE(cl.ok()) << cl.err().Message();
    if (cl.ok()) c = std::move(*cl);
    EXPECT_EQ(p.readFrame().first, FrameType::ClientInfo);
  }
  // The next Recv's packet data, or what it got instead.
  std::string recvData() {
    auto m = c->Recv();
    if (!m.ok()) return m.err().Message();
    auto* pk = std::get_if<ReceivedPacket>(&*m);
    return pk ? std::string(pk->Data.begin(), pk->Data.end()) : "not a packet";
  }
};

// A packet frame from src as the relay sends it.
std::string recvPacketFrame(const key::NodePublic& src, std::string_view body) {
  return frame(FrameType::RecvPacket, raw(src) + std::string(body));
}

// A lone frame goes out before its call returns, in a write of its own; frames sent while a
// write is held in the stream queue behind it (no call waits) and leave together in one write,
// whole and in the order they were sent.
TEST(DerpClient, FramesQueuedBehindAWriteLeaveInOneWrite) {
  gatedClient g;
  ASSERT_NE(g.c, nullptr);
  const key::NodePublic dst = key::NewNode().Public();
  const std::string lone(1280, 'L');
  int before = g.gw.writes.load();
  Error err = NewError("untouched");
  ASSERT_TRUE(g.c->TrySend(dst, AsBytes(lone), &err));
  EXPECT_FALSE(err);
  EXPECT_EQ(g.gw.writes.load() - before, 1);
  ASSERT_FALSE(g.c->Send(dst, AsBytes(lone)));
  EXPECT_EQ(g.gw.writes.load() - before, 2);
  auto lones = wireFrames(g.p, 2 * (kPacketOverhead + lone.size()));
  ASSERT_EQ(lones.size(), 2u);
  EXPECT_EQ(lones[1].second, raw(dst) + lone);

  g.gw.block = true;
  const std::string first(100, '0');
  std::thread holder([&] { EXPECT_FALSE(g.c->Send(dst, AsBytes(first))); });
  g.gw.entered.Wait();
  before = g.gw.writes.load();
  std::vector<std::pair<uint8_t, std::string>> want = {{uint8_t(FrameType::SendPacket), raw(dst) + first}};
  size_t wantBytes = kFrameHeaderLen + want[0].second.size();
  for (int i = 0; i < 40; i++) {
    const std::string body(size_t(1 + i * 37), char('a' + i % 26));
    if (i % 3 == 0) {
      ASSERT_TRUE(g.c->TrySend(dst, AsBytes(body), &err));
      EXPECT_FALSE(err);
    } else if (i % 3 == 1) {
      ASSERT_FALSE(g.c->Send(dst, AsBytes(body)));
    } else {
      std::vector<OutPacket> two = {{dst, AsBytes(body)}, {dst, AsBytes(body)}};
      ASSERT_FALSE(g.c->SendBatch(two));
      want.push_back({uint8_t(FrameType::SendPacket), raw(dst) + body});
      wantBytes += kFrameHeaderLen + want.back().second.size();
    }
    want.push_back({uint8_t(FrameType::SendPacket), raw(dst) + body});
    wantBytes += kFrameHeaderLen + want.back().second.size();
  }
  uint8_t ping[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  ASSERT_FALSE(g.c->SendPong(ping));
  want.push_back({uint8_t(FrameType::Pong), std::string(8, '\5')});
  wantBytes += kFrameHeaderLen + 8;
  EXPECT_EQ(g.gw.writes.load(), before);  // nothing was written meanwhile
  g.gw.release.Close();
  holder.join();
  EXPECT_EQ(g.gw.writes.load() - before, 2);  // the held frame's write, then one for the rest
  EXPECT_EQ(wireFrames(g.p, wantBytes), want);
}

// Behind a held write the queue takes 1 MiB: past that TrySend says no, and the frames it took
// still all arrive. The queue says it is busy once a quarter full, long before the first refusal,
// and not busy once the next write takes it.
TEST(DerpClient, TrySendRefusesWhenTheQueueIsFull) {
  std::mutex mu;
  std::vector<std::pair<bool, size_t>> busy;  // what it said, after how many frames
  size_t taken = 0;
  gatedClient g([](size_t) { return true; }, [&](bool b) {
    std::lock_guard l(mu);
    busy.push_back({b, taken});
  });
  ASSERT_NE(g.c, nullptr);
  const key::NodePublic dst = key::NewNode().Public();
  const std::string body(1000, 'q');
  g.gw.block = true;
  std::thread holder([&] { EXPECT_FALSE(g.c->Send(dst, AsBytes(body))); });
  g.gw.entered.Wait();
  Error err;
  for (;;) {
    {
      std::lock_guard l(mu);
      taken++;
    }
    if (!g.c->TrySend(dst, AsBytes(body), &err)) break;
    ASSERT_FALSE(err);
    ASSERT_LT(taken, 4000u);
  }
  taken--;
  EXPECT_EQ(taken, (1u << 20) / (kPacketOverhead + body.size()));
  const size_t frame = kPacketOverhead + body.size();
  const size_t quarter = ((1u << 20) / 4 + frame - 1) / frame;
  {
    std::lock_guard l(mu);
    EXPECT_EQ(busy, (std::vector<std::pair<bool, size_t>>{{true, quarter}}));
  }
  g.gw.release.Close();
  holder.join();
  auto got = wireFrames(g.p, (taken + 1) * frame);
  EXPECT_EQ(got.size(), taken + 1);
  std::lock_guard l(mu);
  ASSERT_EQ(busy.size(), 2u);
  EXPECT_FALSE(busy[1].first);
}

// Within an output batch the frames of a burst wait for the batch's end and leave in one write,
// the batch keeping its client until then; a client no shared owner holds writes each at once.
TEST(DerpClient, AnOutputBatchLeavesInOneWrite) {
  gatedClient g;
  ASSERT_NE(g.c, nullptr);
  std::shared_ptr<Client> c = std::move(g.c);
  std::weak_ptr<Client> alive = c;
  const key::NodePublic dst = key::NewNode().Public();
  std::vector<std::pair<uint8_t, std::string>> want;
  size_t wantBytes = 0;
  const int before = g.gw.writes.load();
  {
    OutputBatch burst;
    for (int i = 0; i < 5; i++) {
      const std::string body(size_t(100 + i), char('a' + i));
      Error err = NewError("untouched");
      ASSERT_TRUE(c->TrySend(dst, AsBytes(body), &err));
      EXPECT_FALSE(err);
      want.push_back({uint8_t(FrameType::SendPacket), raw(dst) + body});
      wantBytes += kFrameHeaderLen + want.back().second.size();
    }
    c.reset();
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(g.gw.writes.load(), before);
  }
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(g.gw.writes.load() - before, 1);
  EXPECT_EQ(wireFrames(g.p, wantBytes), want);

  gatedClient solo;
  ASSERT_NE(solo.c, nullptr);
  const int soloBefore = solo.gw.writes.load();
  OutputBatch burst;
  for (int i = 0; i < 3; i++) {
    Error err;
    ASSERT_TRUE(solo.c->TrySend(dst, AsBytes(std::string(64, 'x')), &err));
    EXPECT_FALSE(err);
    EXPECT_EQ(solo.gw.writes.load() - soloBefore, i + 1);
  }
}

// A TrySend whose stream has no room holds no one: its frame, and what others queued while it
// looked, go out from a task in order, with no further call.
TEST(DerpClient, FramesQueuedDuringARefusedProbeStillGoOut) {
  const key::NodePublic dst = key::NewNode().Public();
  const std::string mine(10, 'm'), theirs(20, 't');
  Client* cl = nullptr;
  gatedClient g([&](size_t) {
    std::thread other([&] { EXPECT_FALSE(cl->Send(dst, AsBytes(theirs))); });
    other.join();
    return false;
  });
  ASSERT_NE(g.c, nullptr);
  cl = g.c.get();
  Error err;
  EXPECT_TRUE(g.c->TrySend(dst, AsBytes(mine), &err));
  EXPECT_FALSE(err);
  auto got = wireFrames(g.p, 2 * kPacketOverhead + theirs.size() + mine.size());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, raw(dst) + theirs);
  EXPECT_EQ(got[1].second, raw(dst) + mine);
}

// The receiver's answers to what it read wait until it next finds nothing read ahead: they leave
// in one write before it waits for the stream (all the answers to one read, however many one
// frame got), or with the next write of another thread.
TEST(DerpClient, RepliesToReadAheadFramesLeaveTogether) {
  gatedClient g;
  ASSERT_NE(g.c, nullptr);
  const key::NodePublic src = key::NewNode().Public();
  auto recvPacket = [&](std::string_view body) { return recvPacketFrame(src, body); };
  auto recv = [&] { return g.recvData(); };
  using frames = std::vector<std::pair<uint8_t, std::string>>;
  const uint8_t sp = uint8_t(FrameType::SendPacket);
  Error err;
  g.p.write(recvPacket("one") + recvPacket("two") + recvPacket("three"));
  const int before = g.gw.writes.load();
  for (std::string want : {"one", "two", "three"}) {
    ASSERT_EQ(recv(), want);
    ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:" + want), &err));
    EXPECT_FALSE(err);
  }
  // A second answer to the last frame (two segments for one acknowledgement) joins them.
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:3b"), &err));
  EXPECT_EQ(g.gw.writes.load(), before);
  {
    std::string next;
    std::thread waiter([&] { next = recv(); });
    EXPECT_EQ(wireFrames(g.p, 4 * kPacketOverhead + 6 + 6 + 8 + 5),
              (frames{{sp, raw(src) + "re:one"},
                      {sp, raw(src) + "re:two"},
                      {sp, raw(src) + "re:three"},
                      {sp, raw(src) + "re:3b"}}));
    EXPECT_EQ(g.gw.writes.load() - before, 1);
    g.p.write(recvPacket("lone"));
    waiter.join();
    EXPECT_EQ(next, "lone");
  }
  // A lone frame's answer waits for the next Recv just the same.
  g.p.write(recvPacket("solo"));
  ASSERT_EQ(recv(), "solo");
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:solo"), &err));
  EXPECT_EQ(g.gw.writes.load() - before, 1);
  {
    std::string next;
    std::thread waiter([&] { next = recv(); });
    EXPECT_EQ(wireFrames(g.p, kPacketOverhead + 7), (frames{{sp, raw(src) + "re:solo"}}));
    g.p.write(recvPacket("after"));
    waiter.join();
    EXPECT_EQ(next, "after");
  }

  g.p.write(recvPacket("four") + recvPacket("five"));
  ASSERT_EQ(recv(), "four");
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:four"), &err));
  ASSERT_EQ(recv(), "five");
  std::string next;
  std::thread waiter([&] { next = recv(); });
  EXPECT_EQ(wireFrames(g.p, kPacketOverhead + 7), (frames{{sp, raw(src) + "re:four"}}));
  g.p.write(recvPacket("six"));
  waiter.join();
  EXPECT_EQ(next, "six");

  g.p.write(recvPacket("seven") + recvPacket("eight"));
  ASSERT_EQ(recv(), "seven");
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:seven"), &err));
  std::thread other([&] { EXPECT_FALSE(g.c->Send(src, AsBytes("other"))); });
  other.join();
  EXPECT_EQ(wireFrames(g.p, 2 * kPacketOverhead + 8 + 5),
            (frames{{sp, raw(src) + "re:seven"}, {sp, raw(src) + "other"}}));
  ASSERT_EQ(recv(), "eight");
}

// A failed write sticks: what was queued behind it is dropped, and every later call reports the
// failure without writing.

// With a stream that says when it must read the connection (TLS between whole records), the
// answers wait across reads that find the next frame not yet read ahead, and leave in one write
// when the stream is about to wait, or after a few reads of bytes that were already there.
TEST(DerpClient, RepliesWaitForTheStreamToWait) {
  gatedClient g;
  ASSERT_NE(g.c, nullptr);
  std::function<void(bool)> beforeFill = g.c->ReleaseBeforeFill();
  const key::NodePublic src = key::NewNode().Public();
  auto recvPacket = [&](std::string_view body) { return recvPacketFrame(src, body); };
  auto recv = [&] { return g.recvData(); };
  const uint8_t sp = uint8_t(FrameType::SendPacket);
  Error err;
  const int before = g.gw.writes.load();
  for (std::string body : {"one", "two"}) {
    g.p.write(recvPacket(body));  // a read each: the next frame is never read ahead
    ASSERT_EQ(recv(), body);
    ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:" + body), &err));
    EXPECT_FALSE(err);
  }
  EXPECT_EQ(g.gw.writes.load(), before);
  for (int i = 0; i < Client::kReadsHeld; i++) beforeFill(true);
  EXPECT_EQ(g.gw.writes.load(), before);
  beforeFill(true);
  EXPECT_EQ(g.gw.writes.load() - before, 1);
  EXPECT_EQ(wireFrames(g.p, 2 * kPacketOverhead + 6 + 6),
            (std::vector<std::pair<uint8_t, std::string>>{{sp, raw(src) + "re:one"}, {sp, raw(src) + "re:two"}}));
  // Released, the receiver's next answer goes out at once again until its next Recv.
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:x"), &err));
  EXPECT_EQ(g.gw.writes.load() - before, 2);
  // A read that may wait sends what is held whatever came before it.
  g.p.write(recvPacket("three"));
  ASSERT_EQ(recv(), "three");
  ASSERT_TRUE(g.c->TrySend(src, AsBytes("re:three"), &err));
  beforeFill(true);
  EXPECT_EQ(g.gw.writes.load() - before, 2);
  beforeFill(false);
  EXPECT_EQ(g.gw.writes.load() - before, 3);
}
TEST(DerpClient, AFailedWriteSticks) {
  struct cutWriter final : io::Writer {
    gatedWriter* to;
    std::atomic<bool> cut{false};
    Result<size_t> Write(std::span<const uint8_t> b) override {
      Result<size_t> r = to->Write(b);  // held here first when the gate is set
      if (cut.load()) return NewError("wire cut");
      return r;
    }
  };
  peer p;
  p.write(frame(FrameType::ServerKey, serverKeyPayload(p.priv.Public())));
  gatedWriter gw(p.conns.first.get());
  cutWriter cw;
  cw.to = &gw;
  auto cl = Client::New(p.clientPriv, p.conns.first,
                        std::make_unique<io::BufferedReader>(p.conns.first.get()),
                        std::make_unique<io::BufferedWriter>(&cw, 1 << 20), p.log.fn(),
                        ClientOptions{.clock = &p.clock, .WritableNow = [](size_t) { return true; }});
  ASSERT_TRUE(cl.ok()) << cl.err().Message();
  ASSERT_EQ(p.readFrame().first, FrameType::ClientInfo);
  const key::NodePublic dst = key::NewNode().Public();
  const std::string body(50, 'x');
  gw.block = true;
  cw.cut = true;
  std::thread holder([&] { EXPECT_EQ((*cl)->Send(dst, AsBytes(body)).Message(), "derp.Send: wire cut"); });
  gw.entered.Wait();
  ASSERT_FALSE((*cl)->Send(dst, AsBytes(body)));  // queued behind the held write
  gw.release.Close();
  holder.join();
  const int writes = gw.writes.load();
  cw.cut = false;
  Error err;
  EXPECT_TRUE((*cl)->TrySend(dst, AsBytes(body), &err));
  EXPECT_EQ(err.Message(), "derp.Send: wire cut");
  EXPECT_EQ((*cl)->Send(dst, AsBytes(body)).Message(), "derp.Send: wire cut");
  uint8_t ping[8] = {};
  EXPECT_EQ((*cl)->SendPong(ping).Message(), "wire cut");
  EXPECT_EQ(gw.writes.load(), writes);  // the queued frame was dropped, nothing written since
}

TEST(DerpClient, ServerInfoInstallsAndRemovesTheSendLimit) {
  peer p;
  auto c = p.handshake();
  p.write(frame(FrameType::ServerInfo,
                p.sealedInfo(R"({"TokenBucketBytesPerSecond":1000,"TokenBucketBytesBurst":1100})")));
  auto m = c->Recv();
  ASSERT_TRUE(m.ok()) << m.err().Message();
  auto* si = std::get_if<ServerInfoMessage>(&*m);
  ASSERT_TRUE(si);
  EXPECT_EQ(si->TokenBucketBytesPerSecond, 1000);
  EXPECT_EQ(si->TokenBucketBytesBurst, 1100);
  key::NodePublic dst = key::NewNode().Public();
  std::string pkt(1000, 'a');
  ASSERT_FALSE(c->Send(dst, AsBytes(pkt)));  // costs 1,037 of 1,100
  ASSERT_FALSE(c->Send(dst, AsBytes(pkt)));  // dropped, reported as sent
  p.clock.Advance(std::chrono::seconds(1));  // 1,000 more tokens: 1,063
  ASSERT_FALSE(c->Send(dst, AsBytes(pkt)));
  uint8_t ping[8] = {};
  ASSERT_FALSE(c->SendPing(ping));
  EXPECT_EQ(p.readFrame().first, FrameType::SendPacket);
  EXPECT_EQ(p.readFrame().first, FrameType::SendPacket);
  EXPECT_EQ(p.readFrame().first, FrameType::Ping);

  p.write(frame(FrameType::ServerInfo, p.sealedInfo("{}")));
  ASSERT_TRUE(c->Recv().ok());
  EXPECT_FALSE(c->HasRateLimit());
}

std::string key32(char c) { return std::string(32, c); }
std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v)}; }
std::string be32s(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string v4mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string(10, '\0') + "\xff\xff" + std::string{char(a), char(b), char(c), char(d)};
}

// What Recv makes of each frame; a "next" keep-alive follows every case so skipped frames show.
TEST(DerpClient, ReceiveFrames) {
  key::NodePublic k = key::NodePublicFromRaw32(AsBytes(key32('k')));
  struct tc {
    const char* name;
    std::string frames;
    std::function<void(const ReceivedMessage&)> check;
    std::string log;  // expected log line, if any
  };
  std::vector<tc> cases = {
      {"packet", frame(FrameType::RecvPacket, key32('k') + "hello"),
       [&](const ReceivedMessage& m) {
         auto& p = std::get<ReceivedPacket>(m);
         EXPECT_EQ(p.Source, k);
         EXPECT_EQ(std::string(p.Data.begin(), p.Data.end()), "hello");
       }},
      {"short packet skipped", frame(FrameType::RecvPacket, std::string(31, 'k')),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); },
       "[unexpected] dropping short packet from DERP server"},
      {"peer gone without reason", frame(FrameType::PeerGone, key32('k')),
       [&](const ReceivedMessage& m) {
         auto& g = std::get<PeerGoneMessage>(m);
         EXPECT_EQ(g.Peer, k);
         EXPECT_EQ(g.Reason, PeerGoneReasonType::Disconnected);
       }},
      {"peer gone, not here", frame(FrameType::PeerGone, key32('k') + "\x01"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerGoneMessage>(m).Reason, PeerGoneReasonType::NotHere); }},
      {"short peer gone", frame(FrameType::PeerGone, "x"),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); },
       "[unexpected] dropping short peerGone frame from DERP server"},
      {"peer present, key only", frame(FrameType::PeerPresent, key32('k')),
       [&](const ReceivedMessage& m) {
         auto& pp = std::get<PeerPresentMessage>(m);
         EXPECT_EQ(pp.Key, k);
         EXPECT_FALSE(pp.IPPort.IsValid());
       }},
      {"peer present, address", frame(FrameType::PeerPresent, key32('k') + v4mapped(192, 0, 2, 1) + be16(41641)),
       [](const ReceivedMessage& m) {
         auto& pp = std::get<PeerPresentMessage>(m);
         EXPECT_EQ(pp.IPPort.String(), "192.0.2.1:41641");
         EXPECT_EQ(pp.Flags, 0);
       }},
      {"peer present, flags", frame(FrameType::PeerPresent, key32('k') + v4mapped(192, 0, 2, 1) + be16(1) + "\x05"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerPresentMessage>(m).Flags, 5); }},
      {"peer present, name",
       frame(FrameType::PeerPresent, key32('k') + v4mapped(192, 0, 2, 1) + be16(1) + "\x05\x03" + "abc"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerPresentMessage>(m).AppName, "abc"); }},
      {"peer present, short name",
       frame(FrameType::PeerPresent, key32('k') + v4mapped(192, 0, 2, 1) + be16(1) + "\x05\x09" + "abc"),
       [](const ReceivedMessage& m) {
         auto& pp = std::get<PeerPresentMessage>(m);
         EXPECT_EQ(pp.AppName, "");
         EXPECT_EQ(pp.Flags, 5);
       },
       "[unexpected] short peerPresent app name from DERP server"},
      {"peer present, 33-byte name",
       frame(FrameType::PeerPresent, key32('k') + v4mapped(1, 2, 3, 4) + be16(1) + "\x05\x21" + std::string(33, 'a')),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerPresentMessage>(m).AppName, ""); }},
      {"peer present, control byte in name",
       frame(FrameType::PeerPresent, key32('k') + v4mapped(1, 2, 3, 4) + be16(1) + "\x05\x02" + "a\x1f"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerPresentMessage>(m).AppName, ""); }},
      {"peer present, IPv6",
       frame(FrameType::PeerPresent, key32('k') + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" + be16(443)),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<PeerPresentMessage>(m).IPPort.String(), "[2001:db8::1]:443"); }},
      {"short peer present", frame(FrameType::PeerPresent, "k"),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); },
       "[unexpected] dropping short peerPresent frame from DERP server"},
      {"ping", frame(FrameType::Ping, "12345678extra"),
       [](const ReceivedMessage& m) {
         auto d = std::get<PingMessage>(m).Data;
         EXPECT_EQ(std::string(d.begin(), d.end()), "12345678");
       }},
      {"pong", frame(FrameType::Pong, "87654321"),
       [](const ReceivedMessage& m) {
         auto d = std::get<PongMessage>(m).Data;
         EXPECT_EQ(std::string(d.begin(), d.end()), "87654321");
       }},
      {"short pong logs the ping text", frame(FrameType::Pong, "1234"),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); },
       "[unexpected] dropping short ping frame"},
      {"health", frame(FrameType::Health, "disk on fire"),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<HealthMessage>(m).Problem, "disk on fire"); }},
      {"healthy", frame(FrameType::Health, ""),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<HealthMessage>(m).Problem, ""); }},
      {"restarting", frame(FrameType::Restarting, be32s(1000) + be32s(5000)),
       [](const ReceivedMessage& m) {
         auto& r = std::get<ServerRestartingMessage>(m);
         EXPECT_EQ(r.ReconnectIn, std::chrono::seconds(1));
         EXPECT_EQ(r.TryFor, std::chrono::seconds(5));
       }},
      {"short restarting", frame(FrameType::Restarting, "1234"),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); },
       "[unexpected] dropping short server restarting frame"},
      {"unknown and client-side types skipped",
       frame(FrameType(1), "x") + frame(FrameType(2), "x") + frame(FrameType(4), "x") + frame(FrameType(17), "x"),
       [](const ReceivedMessage& m) { EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(m)); }},
      {"large packet beyond the read buffer", frame(FrameType::RecvPacket, key32('k') + std::string(10000, 'z')),
       [](const ReceivedMessage& m) { EXPECT_EQ(std::get<ReceivedPacket>(m).Data.size(), 10000u); }},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    auto cl = p.handshake();
    ASSERT_TRUE(cl);
    p.write(c.frames + frame(FrameType::KeepAlive, ""));
    auto m = cl->Recv();
    ASSERT_TRUE(m.ok()) << m.err().Message();
    c.check(*m);
    auto logs = p.log.get();
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty()) << logs[0];
    } else {
      EXPECT_THAT(logs, ::testing::ElementsAre(c.log));
    }
  }
}

TEST(DerpClient, PacketDataAliasesTheReadBufferUntilTheNextRecv) {
  peer p;
  auto c = p.handshake();
  p.write(frame(FrameType::RecvPacket, key32('a') + "first") + frame(FrameType::RecvPacket, key32('b') + "second"));
  auto m1 = c->Recv();
  ASSERT_TRUE(m1.ok());
  auto d1 = std::get<ReceivedPacket>(*m1).Data;
  EXPECT_EQ(std::string(d1.begin(), d1.end()), "first");
  auto m2 = c->Recv();
  ASSERT_TRUE(m2.ok());
  auto d2 = std::get<ReceivedPacket>(*m2).Data;
  EXPECT_EQ(std::string(d2.begin(), d2.end()), "second");
}

// A packet frame read ahead whole is taken without reading the stream; anything else, a frame
// not all there yet or one of another kind, ends the run and comes from the next Recv. What the
// run took stays readable until that Recv.
TEST(DerpClient, BufferedPacketsAreTakenUntilTheReadAheadEnds) {
  auto pkt = [](char k, std::string_view body) {
    return frame(FrameType::RecvPacket, key32(k) + std::string(body));
  };
  const std::string ping = frame(FrameType::Ping, "12345678");
  const std::string cut = pkt('d', "fourth");
  struct tc {
    const char* name;
    std::string wire, later;  // later: written once the run ended
    std::vector<std::string> run;     // Recv's packet, then what TryRecvBufferedPacket took
    std::string next;                 // what the next Recv returns
  } cases[] = {
      {"all buffered", pkt('a', "one") + pkt('b', "two") + pkt('c', "three"), pkt('d', "four"),
       {"one", "two", "three"}, "four"},
      {"a ping ends it", pkt('a', "one") + pkt('b', "two") + ping + pkt('c', "three"), "",
       {"one", "two"}, "ping"},
      {"a frame cut short", pkt('a', "one") + cut.substr(0, 10), cut.substr(10), {"one"}, "fourth"},
      {"a short packet frame", pkt('a', "one") + frame(FrameType::RecvPacket, "tiny") + pkt('c', "three"),
       "", {"one"}, "three"},
  };
  auto text = [](const Result<ReceivedMessage>& m) -> std::string {
    if (!m.ok()) return m.err().Message();
    if (auto* p = std::get_if<ReceivedPacket>(&*m)) return std::string(p->Data.begin(), p->Data.end());
    if (std::holds_alternative<PingMessage>(*m)) return "ping";
    return "other";
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    auto cl = p.handshake();
    ASSERT_NE(cl, nullptr);
    p.write(c.wire);
    auto first = cl->Recv();
    ASSERT_EQ(text(first), c.run[0]);
    std::vector<ReceivedPacket> taken{std::get<ReceivedPacket>(*first)};
    while (auto q = cl->TryRecvBufferedPacket()) taken.push_back(*q);
    std::vector<std::string> got;
    for (const ReceivedPacket& q : taken) got.emplace_back(q.Data.begin(), q.Data.end());
    EXPECT_EQ(got, c.run);
    EXPECT_EQ(taken[0].Source, key::NodePublicFromRaw32(AsBytes(key32('a'))));
    if (!c.later.empty()) p.write(c.later);
    EXPECT_EQ(text(cl->Recv()), c.next);
  }
}

TEST(DerpClient, ReceiveErrorsStick) {
  struct tc {
    const char* name;
    std::function<std::string(peer&)> frames;
    std::string want;
  };
  std::vector<tc> cases = {
      {"frame over 1 MiB", [](peer&) { return std::string("\x05\x00\x10\x00\x01", 5); },
       "derp.Recv: unexpectedly large frame of 1048577 bytes returned"},
      {"short server info", [](peer&) { return frame(FrameType::ServerInfo, std::string(23, 'x')); },
       "derp.Recv: invalid server info frame: short serverInfo frame"},
      {"server info not from the server key",
       [](peer& p) {
         auto s = key::NewNode().SealTo(p.clientPriv.Public(), AsBytes(std::string_view("{}")));
         return frame(FrameType::ServerInfo, std::string(s->begin(), s->end()));
       },
       ""},
      {"server info not JSON", [](peer& p) { return frame(FrameType::ServerInfo, p.sealedInfo("{")); },
       "derp.Recv: invalid server info frame: invalid JSON: "},
      {"stream ends inside a frame", [](peer&) { return std::string("\x05\x00\x00\x00\x40xx", 7); },
       "derp.Recv: unexpected EOF"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    peer p;
    auto cl = p.handshake();
    p.write(c.frames(p));
    if (std::string(c.name) == "stream ends inside a frame") (void)p.conns.second->Close();
    auto m = cl->Recv();
    ASSERT_FALSE(m.ok());
    std::string want = c.want;
    if (want.empty()) {
      want = "derp.Recv: invalid server info frame: failed to open naclbox from server key " +
             p.priv.Public().String();
    }
    EXPECT_THAT(m.err().Message(), ::testing::StartsWith(want));
    (void)io::WriteString(*p.conns.second, frame(FrameType::KeepAlive, ""));
    auto again = cl->Recv();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.err().Message(), m.err().Message());
    EXPECT_FALSE(cl->LocalAddr().ok());
  }
}

TEST(DerpClient, ReadDeadlineIsOnTheClientsClock) {
  peer p;
  ScopedDefaultClock sc(p.clock);  // the pipe's deadline timers run on the default clock
  auto c = p.handshake();
  Result<ReceivedMessage> got = NewError("unset");
  Signal done;
  Go("recv", [&] {
    got = c->Recv();
    done.Close();
  });
  // The deadline is armed on the fake clock; move past it.
  while (!done.Closed()) {
    p.clock.Advance(std::chrono::seconds(121));
    std::this_thread::yield();
  }
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsTimeout(got.err())) << got.err().Message();
}

// PyNaCl opens our client info and seals a server info we install.
const char* kPython = "/usr/bin/python3";

// Runs a Python script with arguments; returns its standard output.
std::string runPy(const std::string& script, const std::vector<std::string>& args) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  std::filesystem::create_directories(t ? t : "/tmp");
  std::string path = std::string(t ? t : "/tmp") + "/derp-nacl-" + std::to_string(getpid()) + ".py";
  FILE* w = fopen(path.c_str(), "w");
  fputs(script.c_str(), w);
  fclose(w);
  std::string cmd = std::string(kPython) + " " + path;
  for (const auto& a : args) cmd += " " + a;
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) pclose(f);
  return out;
}

std::string hex(std::span<const uint8_t> b) { return HexEncode(b); }

TEST(DerpClient, SealedRecordsAgainstPyNaCl) {
  peer p;
  auto c = p.handshake({.CanAckPings = true});
  // handshake() consumed the client info; send another handshake for the bytes.
  peer q;
  q.write(frame(FrameType::ServerKey, serverKeyPayload(q.priv.Public())));
  ASSERT_TRUE(q.connect({.CanAckPings = true}).ok());
  auto [t, payload] = q.readFrame();
  ASSERT_EQ(t, FrameType::ClientInfo);
  std::string script =
      "import sys,nacl.public as p\n"
      "sk=p.PrivateKey(bytes.fromhex(sys.argv[1]))\n"
      "m=bytes.fromhex(sys.argv[2])\n"
      "b=p.Box(sk,p.PublicKey(m[:32]))\n"
      "sys.stdout.write(b.decrypt(m[32:]).decode())\n";
  std::string out = runPy(script, {hex(q.priv.Raw32()), hex(AsBytes(payload))});
  EXPECT_EQ(out, R"({"version":2,"CanAckPings":true})");

  std::string seal =
      "import sys,nacl.public as p\n"
      "b=p.Box(p.PrivateKey(bytes.fromhex(sys.argv[1])),p.PublicKey(bytes.fromhex(sys.argv[2])))\n"
      "m=b'{\"TokenBucketBytesPerSecond\":5,\"TokenBucketBytesBurst\":7,\"x\":1}'\n"
      "sys.stdout.write(bytes(b.encrypt(m)).hex())\n";
  std::string boxed = runPy(seal, {hex(p.priv.Raw32()), hex(p.clientPriv.Public().Raw32())});
  auto bytes = HexDecode(boxed);
  ASSERT_TRUE(bytes.ok()) << boxed;
  p.write(frame(FrameType::ServerInfo, std::string(bytes->begin(), bytes->end())));
  auto m = c->Recv();
  ASSERT_TRUE(m.ok()) << m.err().Message();
  EXPECT_EQ(std::get<ServerInfoMessage>(*m).TokenBucketBytesPerSecond, 5);
  EXPECT_EQ(std::get<ServerInfoMessage>(*m).TokenBucketBytesBurst, 7);
  EXPECT_TRUE(c->HasRateLimit());
}

TEST(DerpClientInfo, EqualComparesEveryField) {
  ClientInfo a{.Version = 2, .CanAckPings = true, .AppName = "x"};
  ClientInfo b = a;
  EXPECT_TRUE(a.Equal(b));
  b.MeshKey = key::DERPMeshFromRaw32(AsBytes(key32('m')));
  EXPECT_FALSE(a.Equal(b));
  auto js = json::Marshal(b);
  ASSERT_TRUE(js.ok());
  std::string mesh;
  for (int i = 0; i < 32; i++) mesh += "6d";
  EXPECT_EQ(*js, R"({"meshKey":")" + mesh + R"(","version":2,"CanAckPings":true,"AppName":"x"})");
}

}  // namespace
}  // namespace hollin::derp
