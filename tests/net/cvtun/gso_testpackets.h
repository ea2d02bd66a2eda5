// TCP and UDP packets for the offload tests, and checks of them written from the RFCs alone
// (RFC 791, 793, 768, 1071, 8200), plus scapy's recomputation as a second opinion.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/strconv.h"

namespace hollin::gsotest {

// One 16-bit word at a time, nothing clever.
inline uint16_t PlainSum(std::span<const uint8_t> b, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) s += uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2 == 1) s += uint32_t(b.back() << 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
inline void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v >> 16)), Put16(p + 2, uint16_t(v)); }

// The pseudo-header as bytes, summed.
inline uint16_t PlainPseudo(const std::vector<uint8_t>& ip, size_t ipLen, uint8_t proto) {
  const bool v6 = ip[0] >> 4 == 6;
  const uint32_t len = uint32_t(ip.size() - ipLen);
  std::vector<uint8_t> ph;
  const size_t at = v6 ? 8 : 12, alen = v6 ? 16 : 4;
  ph.insert(ph.end(), ip.begin() + long(at), ip.begin() + long(at + 2 * alen));
  if (v6) {
    ph.insert(ph.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0,
                         0, 0, proto});
  } else {
    ph.insert(ph.end(), {0, proto, uint8_t(len >> 8), uint8_t(len)});
  }
  return PlainSum(ph);
}

inline std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(n);
  for (uint8_t& b : p) b = uint8_t(rng());
  return p;
}

struct Spec {
  bool v6 = false;
  bool tcp = true;
  uint16_t id = 1000;    // IPv4 identification
  uint32_t seq = 5000;   // TCP sequence number
  uint8_t flags = 0x10;  // TCP flags (ACK)
  uint16_t sport = 443, dport = 51000;
  uint8_t ttl = 64;
  uint32_t ack = 777;
  uint16_t window = 65535;
  std::vector<uint8_t> options;  // TCP options, a multiple of 4 bytes
  uint8_t src = 1, dst = 2;      // last address byte
  // The transport checksum field holds only the pseudo-header sum, as a stack that leaves the
  // checksum to the device writes it.
  bool partial = false;
};

// IPv4 from 100.64.0.src to 100.64.0.dst, IPv6 from fd7a:115c:a1e0::src to ...::dst.
inline std::vector<uint8_t> Make(const Spec& s, const std::vector<uint8_t>& payload) {
  const size_t ipLen = s.v6 ? 40 : 20;
  const size_t thLen = s.tcp ? 20 + s.options.size() : 8;
  std::vector<uint8_t> p(ipLen + thLen);
  const uint8_t proto = s.tcp ? 6 : 17;
  if (s.v6) {
    p[0] = 0x60;
    p[6] = proto;
    p[7] = s.ttl;
    const uint8_t pre[13] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    std::copy(pre, pre + 13, &p[8]);
    std::copy(pre, pre + 13, &p[24]);
    p[23] = s.src;
    p[39] = s.dst;
  } else {
    p[0] = 0x45;
    Put16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = s.ttl;
    p[9] = proto;
    const uint8_t a[8] = {100, 64, 0, s.src, 100, 64, 0, s.dst};
    std::copy(a, a + 8, &p[12]);
  }
  uint8_t* t = &p[ipLen];
  Put16(t, s.sport);
  Put16(t + 2, s.dport);
  if (s.tcp) {
    Put32(t + 4, s.seq);
    Put32(t + 8, s.ack);
    t[12] = uint8_t((thLen / 4) << 4);
    t[13] = s.flags;
    Put16(t + 14, s.window);
    std::copy(s.options.begin(), s.options.end(), t + 20);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  if (s.v6) {
    Put16(&p[4], uint16_t(p.size() - 40));
  } else {
    Put16(&p[2], uint16_t(p.size()));
    Put16(&p[10], uint16_t(~PlainSum(std::span(p).first(20))));
  }
  t = &p[ipLen];
  if (!s.tcp) Put16(t + 4, uint16_t(p.size() - ipLen));
  uint8_t* field = t + (s.tcp ? 16 : 6);
  const uint16_t pseudo = PlainPseudo(p, ipLen, proto);
  if (s.partial) {
    Put16(field, pseudo);
  } else {
    uint16_t c = uint16_t(~PlainSum(std::span(p).subspan(ipLen), pseudo));
    if (!s.tcp && c == 0) c = 0xffff;
    Put16(field, c);
  }
  return p;
}

// Whether the packet's lengths and checksums hold, by the RFCs; the failures are named.
inline void ExpectValid(std::span<const uint8_t> s) {
  std::vector<uint8_t> p(s.begin(), s.end());
  ASSERT_GE(p.size(), 20u);
  const bool v6 = p[0] >> 4 == 6;
  size_t ipLen = 20;
  uint8_t proto;
  if (v6) {
    ASSERT_GE(p.size(), 40u);
    ipLen = 40;
    proto = p[6];
    EXPECT_EQ(Get16(&p[4]), p.size() - 40) << "IPv6 payload length";
  } else {
    ipLen = size_t(p[0] & 0xf) * 4;
    proto = p[9];
    EXPECT_EQ(Get16(&p[2]), p.size()) << "IPv4 total length";
    EXPECT_EQ(PlainSum(std::span(p).first(ipLen)), 0xffff) << "IPv4 header checksum";
  }
  std::span<const uint8_t> t = std::span(p).subspan(ipLen);
  if (proto == 17) {
    EXPECT_EQ(Get16(&t[4]), t.size()) << "UDP length";
  }
  EXPECT_EQ(PlainSum(t, PlainPseudo(p, ipLen, proto)), 0xffff) << "transport checksum";
}

// scapy recomputes every checksum of each packet; each must come out as the packet itself.
inline void ExpectScapyAgrees(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& pkts,
                              const std::string& tag) {
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  const std::string dir = tmp ? tmp : "/tmp";
  const std::string path = dir + "/" + tag + "_scapy_" + std::to_string(::getpid()) + ".txt";
  std::system(("mkdir -p " + dir).c_str());
  {
    std::ofstream f(path);
    for (const auto& [n, b] : pkts) f << n << " " << HexEncode(b) << "\n";
  }
  const char* src = std::getenv("HOLLIN_SOURCE_DIR");
  const std::string cmd = "/usr/bin/python3 " + std::string(src ? src : ".") +
                          "/tests/net/cvtun/scapy_check.py " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "python3-scapy missing? (scripts/bootstrap installs it)\n" << out;
  std::remove(path.c_str());
  for (const auto& [n, b] : pkts) EXPECT_NE(out.find(n + " ok"), std::string::npos) << n << "\n" << out;
}

}  // namespace hollin::gsotest
