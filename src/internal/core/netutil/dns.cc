#include "internal/core/netutil/dns.h"

#include <array>

#include "base/crypto/random.h"
#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin::netutil {

namespace {

uint16_t Be16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

void PutBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

// Bytes 0x40..0xbf start neither a label (at most 63) nor a pointer (0xc0 and up).
bool BadLabelLength(uint8_t b) { return b >= 64 && b < 0xc0; }

// "0x" and at least two lowercase hex digits.
std::string HexID(uint16_t id) { return Sprintf("0x%02x", id); }

}  // namespace

Result<Query> BuildQuery(std::string_view name, uint16_t qtype) {
  if (name.empty() || name.size() > 253) return Errorf("bad name %q", name);
  std::array<uint8_t, 2> idb{};
  crypto::RandomBytes(idb);
  Query q;
  q.id = uint16_t(idb[0] << 8 | idb[1]);
  q.msg.reserve(12 + name.size() + 2 + 4);
  q.msg.insert(q.msg.end(), idb.begin(), idb.end());
  PutBe16(q.msg, 0x0100);  // recursion desired
  PutBe16(q.msg, 1);
  PutBe16(q.msg, 0);
  PutBe16(q.msg, 0);
  PutBe16(q.msg, 0);
  std::string_view rest = name;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return Errorf("bad label in %q", name);
    q.msg.push_back(uint8_t(label.size()));
    q.msg.insert(q.msg.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  q.msg.push_back(0);
  PutBe16(q.msg, qtype);
  PutBe16(q.msg, 1);
  return q;
}

Result<size_t> skipDNSName(std::span<const uint8_t> msg, size_t off) {
  for (;;) {
    if (off >= msg.size()) return NewError("truncated name");
    uint8_t b = msg[off];
    if (b == 0) return off + 1;
    if (b >= 0xc0) {
      if (off + 1 >= msg.size()) return NewError("truncated pointer");
      return off + 2;
    }
    if (BadLabelLength(b)) return Errorf("bad label length %d", b);
    off += 1 + size_t(b);
  }
}

Result<DNSName> readDNSName(std::span<const uint8_t> msg, size_t off) {
  DNSName out;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (off >= msg.size()) return NewError("truncated name");
    uint8_t b = msg[off];
    if (b == 0) {
      if (!jumped) out.next = off + 1;
      return out;
    }
    if (b < 0xc0) {
      if (BadLabelLength(b)) return Errorf("bad label length %d", b);
      if (off + 1 + b > msg.size()) return NewError("truncated label");
      if (!out.name.empty()) out.name.push_back('.');
      out.name.append(reinterpret_cast<const char*>(msg.data() + off + 1), b);
      off += 1 + size_t(b);
      continue;
    }
    if (off + 1 >= msg.size()) return NewError("truncated pointer");
    if (++pointers > MaxNamePointers) {
      return Errorf("dns name has more than %d compression pointers", MaxNamePointers);
    }
    if (!jumped) {
      out.next = off + 2;
      jumped = true;
    }
    off = size_t(b & 0x3f) << 8 | msg[off + 1];
  }
}

Result<netip::Addr> ParseAnswer(std::span<const uint8_t> reply, uint16_t id, std::string_view name,
                                uint16_t qtype) {
  if (reply.size() < 12) return Errorf("short dns reply (%d bytes)", reply.size());
  if (uint16_t got = Be16(reply, 0); got != id) {
    return Errorf("dns 事务 ID 不符: got %s want %s", HexID(got), HexID(id));
  }
  if (reply[2] & 0x02) return NewError("dns reply truncated (TC bit)");
  if (int rcode = reply[3] & 0x0f; rcode != 0) return Errorf("dns rcode %d", rcode);
  uint16_t qdcount = Be16(reply, 4);
  uint16_t ancount = Be16(reply, 6);
  if (qdcount == 0) return NewError("dns reply 没有问题段");

  auto q = readDNSName(reply, 12);
  if (!q.ok()) return q.err();
  size_t off = q->next;
  if (reply.size() - off < 4) return NewError("truncated question");
  if (uint16_t t = Be16(reply, off); t != qtype) return Errorf("dns 问题类型不符: got %d want %d", t, qtype);
  if (uint16_t c = Be16(reply, off + 2); c != 1) return Errorf("dns 问题 class 不符: got %d", c);
  if (!EqualFold(q->name, name)) return Errorf("dns 问题名不符: got %q want %q", q->name, name);
  off += 4;
  for (int i = 1; i < qdcount; i++) {
    auto next = skipDNSName(reply, off);
    if (!next.ok()) return next.err();
    off = *next + 4;
  }

  for (int i = 0; i < ancount; i++) {
    auto next = skipDNSName(reply, off);
    if (!next.ok()) return next.err();
    off = *next;
    if (off > reply.size() || reply.size() - off < 10) return NewError("truncated answer");
    uint16_t rtype = Be16(reply, off);
    size_t rdlen = Be16(reply, off + 8);
    off += 10;
    if (reply.size() - off < rdlen) return NewError("truncated rdata");
    auto data = reply.subspan(off, rdlen);
    off += rdlen;
    if (rtype != qtype) continue;
    if (rtype == TypeA && rdlen == 4) return netip::AddrFrom4({data[0], data[1], data[2], data[3]});
    if (rtype == TypeAAAA && rdlen == 16) {
      std::array<uint8_t, 16> a{};
      std::copy(data.begin(), data.end(), a.begin());
      return netip::AddrFrom16(a);
    }
  }
  return Errorf("no record type %d", qtype);
}

}  // namespace hollin::netutil
