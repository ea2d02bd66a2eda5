// A bulk stream over one connection of a stack, checked end to end: the tests that put a lossy
// or batching link under the stack share it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io/io.h"
#include "net/ustack/stack.h"
#include "net/ustack/tcp_conn.h"

namespace hollin::ustack::testing {

// Dials self:port on s from s, writes total bytes of a known pattern in 64 KiB writes and half
// closes; fails the test unless exactly those bytes arrive, in order, within 120 s.
inline void StreamPatternThrough(Stack& s, netip::Addr self, uint16_t port, size_t total) {
  auto ln = s.ListenTcp(netip::AddrPortFrom(self, port));
  ASSERT_TRUE(ln.ok()) << ln.err().Message();
  auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, port));
  ASSERT_TRUE(c.ok()) << c.err().Message();
  auto srv = (*ln)->AcceptTcp();
  ASSERT_TRUE(srv.ok()) << srv.err().Message();
  std::shared_ptr<TcpConn> client = *c;
  std::thread wr([client, total] {
    std::vector<uint8_t> chunk(64 << 10);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 13);
    for (size_t sent = 0; sent < total; sent += chunk.size()) {
      if (!client->Write(chunk).ok()) return;
    }
    (void)client->CloseWrite();
  });
  // A stall fails the test instead of hanging it.
  EXPECT_FALSE((*srv)->SetReadDeadline(Now().Add(std::chrono::seconds(120))));
  size_t got = 0;
  bool same = true;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = (*srv)->Read(buf);
    if (!n.ok()) {
      if (!Is(n.err(), io::ErrEOF())) ADD_FAILURE() << n.err().Message() << " after " << got << " bytes";
      break;
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) same = same && buf[i] == uint8_t(((got + i) % (64 << 10)) * 13);
    got += *n;
  }
  (void)client->Close();
  wr.join();
  EXPECT_EQ(got, total);
  EXPECT_TRUE(same);
  (void)(*srv)->Close();
  (void)(*ln)->Close();
}

}  // namespace hollin::ustack::testing
