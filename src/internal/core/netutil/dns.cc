#include "internal/core/netutil/dns.h"

#include <array>

#include "base/crypto/random.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin::netutil {

namespace {

uint16_t Be16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

// Bytes 0x40..0xbf start neither a label (at most 63) nor a pointer (0xc0 and up).
bool BadLabelLength(uint8_t b) { return b >= 64 && b < 0xc0; }

// "0x" and at least two lowercase hex digits.
std::string HexID(uint16_t id) { return Sprintf("0x%02x", id); }

}  // namespace

Result<Query> BuildQuery(std::string_view name, uint16_t qtype) {
  if (name.empty() || name.size() > 253) return Errorf("bad name %q", name);
  // Labels are checked here so the refusal names the whole name as given.
  for (std::string_view rest = name;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return Errorf("bad label in %q", name);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::array<uint8_t, 2> idb{};
  crypto::RandomBytes(idb);
  dnsmessage::Header h;
  h.ID = uint16_t(idb[0] << 8 | idb[1]);
  h.RecursionDesired = true;
  std::string fqdn;
  fqdn.reserve(name.size() + 1);
  fqdn.append(name).push_back('.');
  Query q;
  q.id = h.ID;
  q.msg.reserve(dnsmessage::HeaderLen + name.size() + 2 + 4);
  dnsmessage::Builder b(q.msg, h);
  Error e = b.StartQuestions();
  if (!e) e = b.Question({dnsmessage::Name::MustNew(fqdn), qtype, dnsmessage::ClassINET});
  if (e) return e;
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
  if (reply.size() < dnsmessage::HeaderLen) return Errorf("short dns reply (%d bytes)", reply.size());
  dnsmessage::Parser p;
  auto h = p.Start(reply);
  if (!h.ok()) return h.err();
  if (h->ID != id) return Errorf("dns 事务 ID 不符: got %s want %s", HexID(h->ID), HexID(id));
  if (h->Truncated) return NewError("dns reply truncated (TC bit)");
  if (h->RCode != dnsmessage::RCodeSuccess) return Errorf("dns rcode %d", h->RCode);
  uint16_t qdcount = p.Counts(dnsmessage::Section::Questions);
  uint16_t ancount = p.Counts(dnsmessage::Section::Answers);
  p.Reset();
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
