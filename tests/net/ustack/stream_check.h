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

// Byte i of the stream the helpers below write and check.
inline uint8_t PatternByte(size_t i) { return uint8_t((i % (64 << 10)) * 13); }

// Writes total bytes of the pattern to c in 64 KiB writes and half closes.
inline void WritePattern(TcpConn& c, size_t total) {
  std::vector<uint8_t> chunk(64 << 10);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = PatternByte(i);
  for (size_t sent = 0; sent < total; sent += chunk.size()) {
    if (!c.Write(chunk).ok()) return;
  }
  (void)c.CloseWrite();
}

// Reads c to its end in reads of bufSize; fails the test unless exactly total bytes of the
// pattern arrive, in order, within 120 s (a stall fails instead of hanging).
inline void ExpectPattern(TcpConn& c, size_t total, size_t bufSize) {
  EXPECT_FALSE(c.SetReadDeadline(Now().Add(std::chrono::seconds(120))));
  size_t got = 0;
  bool same = true;
  std::vector<uint8_t> buf(bufSize);
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) {
      if (!Is(n.err(), io::ErrEOF())) ADD_FAILURE() << n.err().Message() << " after " << got << " bytes";
      break;
    }
    if (*n == 0) break;
    for (size_t i = 0; i < *n; i++) same = same && buf[i] == PatternByte(got + i);
    got += *n;
  }
  EXPECT_EQ(got, total);
  EXPECT_TRUE(same);
}

// One connection of s to itself on self:port, with the listener it came through.
struct TcpPair {
  std::shared_ptr<TcpListener> ln;
  std::shared_ptr<TcpConn> client, server;
  explicit operator bool() const { return server != nullptr; }
};

// Listens on self:port, dials it from s and accepts; fails the test (and returns an empty pair)
// when a step fails.
inline TcpPair ConnectPair(Stack& s, netip::Addr self, uint16_t port) {
  TcpPair p;
  auto ln = s.ListenTcp(netip::AddrPortFrom(self, port));
  if (!ln.ok()) {
    ADD_FAILURE() << "listen: " << ln.err().Message();
    return p;
  }
  auto c = s.DialTcp(Background(), self, netip::AddrPortFrom(self, port));
  if (!c.ok()) {
    ADD_FAILURE() << "dial: " << c.err().Message();
    return p;
  }
  auto srv = (*ln)->AcceptTcp();
  if (!srv.ok()) {
    ADD_FAILURE() << "accept: " << srv.err().Message();
    return p;
  }
  p.ln = *ln;
  p.client = *c;
  p.server = *srv;
  return p;
}

// Dials self:port on s from s, writes total bytes of the pattern and checks them at the other end.
inline void StreamPatternThrough(Stack& s, netip::Addr self, uint16_t port, size_t total) {
  TcpPair p = ConnectPair(s, self, port);
  ASSERT_TRUE(p);
  std::thread wr([c = p.client, total] { WritePattern(*c, total); });
  ExpectPattern(*p.server, total, 64 << 10);
  (void)p.client->Close();
  wr.join();
  (void)p.server->Close();
  (void)p.ln->Close();
}

}  // namespace hollin::ustack::testing
