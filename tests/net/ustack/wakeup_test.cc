// Full send buffers and blocked calls on a connection of the stack to itself (the output feeds
// each packet straight back in): the queue of many small writes stays whole and in order, and a
// blocked reader and a blocked writer each wake for their own direction's event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/eventually.h"
#include "base/signal.h"
#include "base/time.h"
#include "net/ustack/stack.h"
#include "net/ustack/tcp_conn.h"

namespace hollin::ustack {
namespace {

// Larger than the receive window plus the send buffer (1 MiB each), so the writer blocks.
constexpr size_t kWakeupTotal = 10u << 20;
constexpr size_t kWakeupWindow = kTcpWindow;

uint8_t WakeupPattern(size_t i) { return uint8_t((i * 131) ^ (i >> 11)); }

// One stack looped back on itself and a connection over it: a is the dialler, b the accepted end.
struct WakeupPair {
  std::atomic<Stack*> sp{nullptr};
  std::unique_ptr<Stack> stack;
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> a, b;

  void Open() {
    const auto self = netip::MustParseAddr("100.64.0.2");
    Options o;
    o.output = [this](std::span<const uint8_t> p) { sp.load()->InjectInbound(p); };
    auto st = Stack::Open(std::move(o));
    ASSERT_TRUE(st.ok()) << st.err().Message();
    stack = std::move(*st);
    sp = stack.get();
    ASSERT_FALSE(stack->AddAddress(netip::PrefixFrom(self, 32)));
    stack->SetRoutes({netip::MustParsePrefix("0.0.0.0/0")});
    auto l = stack->ListenTcp(netip::AddrPortFrom(self, 7200));
    ASSERT_TRUE(l.ok()) << l.err().Message();
    ln = *l;
    auto d = stack->DialTcp(Background(), self, netip::AddrPortFrom(self, 7200));
    ASSERT_TRUE(d.ok()) << d.err().Message();
    a = *d;
    auto c = ln->AcceptTcp();
    ASSERT_TRUE(c.ok()) << c.err().Message();
    b = *c;
  }
  ~WakeupPair() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
    if (ln) (void)ln->Close();
    if (stack) stack->Close();
  }
};

// Writes kWakeupTotal pattern bytes in writes of 1 to 997 bytes; counts what was accepted.
void WriteSmall(TcpConn& c, std::atomic<size_t>& written) {
  std::vector<uint8_t> buf(997);
  size_t off = 0;
  for (size_t size = 1; off < kWakeupTotal; size = size % buf.size() + 1) {
    size_t n = std::min(size, kWakeupTotal - off);
    for (size_t i = 0; i < n; i++) buf[i] = WakeupPattern(off + i);
    auto w = c.Write(std::span(buf.data(), n));
    ASSERT_TRUE(w.ok()) << w.err().Message();
    off += n;
    written.store(off);
  }
}

// Reads until n bytes came, checking each against the pattern; returns the count of bad bytes.
size_t ReadChecked(TcpConn& c, size_t n) {
  std::vector<uint8_t> buf(100 << 10);
  size_t got = 0, bad = 0;
  while (got < n) {
    auto r = c.Read(std::span(buf.data(), std::min(buf.size(), n - got)));
    if (!r.ok()) break;
    for (size_t i = 0; i < *r; i++) bad += buf[i] != WakeupPattern(got + i);
    got += *r;
  }
  EXPECT_EQ(got, n);
  return bad;
}

TEST(UstackWakeup, ManySmallWritesFillTheSendBufferAndArriveInOrder) {
  WakeupPair p;
  ASSERT_NO_FATAL_FAILURE(p.Open());
  std::atomic<size_t> written{0};
  std::thread wr([&] { WriteSmall(*p.a, written); });
  // The reader starts only once the writer waits with the window full and at least a quarter MiB of
  // small writes queued behind the closed window. Which limit stops the writer depends on timing:
  // the send buffer's bytes, or (when acknowledgements lagged while small segments were in flight)
  // its count of buffers, which wakes the writer only at half. So the writer is taken as stopped
  // once it has not moved for a while, not once it reached a given amount.
  size_t last = 0;
  auto still = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] {
        const size_t w = written.load();
        const auto now = std::chrono::steady_clock::now();
        if (w != last) {
          last = w;
          still = now;
          return false;
        }
        return p.stack->GetStats().tcpWriteWaits > 0 &&
               p.b->Buffered() >= kWakeupWindow - (64 << 10) && w >= kWakeupWindow + (256 << 10) &&
               now - still >= std::chrono::milliseconds(200);
      },
      std::chrono::seconds(120)))
      << "buffered " << p.b->Buffered() << ", written " << written.load();
  EXPECT_EQ(ReadChecked(*p.b, kWakeupTotal), 0u);
  wr.join();
  EXPECT_EQ(written.load(), kWakeupTotal);
}

// One write far larger than the send buffer: its writer waits for room for a large share of the
// buffer, read as it is (lwIP's 16-bit view of it never reaches that share), and is woken.
TEST(UstackWakeup, OneLargeWriteWaitsForLargeSharesOfTheBuffer) {
  WakeupPair p;
  ASSERT_NO_FATAL_FAILURE(p.Open());
  constexpr size_t kTotal = 16u << 20;
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; i++) data[i] = WakeupPattern(i);
  const uint64_t waits0 = p.stack->GetStats().tcpWriteWaits;
  Result<size_t> w = size_t(0);
  std::thread wr([&] { w = p.a->Write(data); });
  // A writer that is never woken leaves the reader short at its deadline instead of hanging.
  ASSERT_FALSE(p.b->SetReadDeadline(Now().Add(std::chrono::seconds(120))));
  EXPECT_EQ(ReadChecked(*p.b, kTotal), 0u);
  if (::testing::Test::HasFailure()) (void)p.a->Close();  // wakes a writer left waiting
  wr.join();
  ASSERT_TRUE(w.ok()) << w.err().Message();
  EXPECT_EQ(*w, kTotal);
  const uint64_t waits = p.stack->GetStats().tcpWriteWaits - waits0;
  EXPECT_GT(waits, 0u);
}

TEST(UstackWakeup, BlockedReaderAndWriterWakeForTheirOwnDirection) {
  WakeupPair p;
  ASSERT_NO_FATAL_FAILURE(p.Open());
  std::atomic<size_t> written{0};
  std::atomic<bool> writerDone{false};
  std::thread wr([&] {
    WriteSmall(*p.a, written);
    writerDone = true;
  });
  // a's reader blocks with nothing to read; each of its returns is recorded.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> reads;
  std::atomic<int> readCount{0};
  Signal eof;
  std::thread rd([&] {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto r = p.a->Read(buf);
      if (!r.ok()) break;
      std::lock_guard lk(mu);
      reads.emplace_back(buf.begin(), buf.begin() + long(*r));
      readCount++;
    }
    eof.Close();
  });
  // b reads nothing: once its window is full, a's writer waits on a closed window.
  ASSERT_TRUE(Eventually([&] { return p.stack->GetStats().tcpWriteWaits > 0; },
                         std::chrono::seconds(120)));

  // Data for a's reader wakes it, while the window stays closed for a's writer.
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(p.b->Write(hello).ok());
  ASSERT_TRUE(Eventually([&] { return readCount.load() >= 1; }, std::chrono::seconds(120)));
  EXPECT_FALSE(writerDone.load());

  // Reading at b opens the window: a's writer finishes while a's reader stays blocked.
  EXPECT_EQ(ReadChecked(*p.b, kWakeupTotal), 0u);
  wr.join();
  EXPECT_EQ(written.load(), kWakeupTotal);
  EXPECT_FALSE(eof.Closed());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], hello);
  }
  // b's FIN is the reader's next event.
  ASSERT_FALSE(p.b->CloseWrite());
  eof.Wait();
  rd.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(reads.size(), 1u);
}

}  // namespace
}  // namespace hollin::ustack
