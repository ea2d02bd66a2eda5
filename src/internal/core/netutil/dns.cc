#include "internal/core/netutil/dns.h"

#include <array>

#include "base/crypto/random.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin::netutil {

namespace {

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

namespace {

// The bridge's own words for a name the codec could not read.
Error nameError(const dnsmessage::NameScan& scan) {
  switch (scan.fault) {
    case dnsmessage::NameFault::Short: return NewError("truncated name");
    case dnsmessage::NameFault::ShortLabel: return NewError("truncated label");
    case dnsmessage::NameFault::ShortPointer: return NewError("truncated pointer");
    case dnsmessage::NameFault::BadLabel: return Errorf("bad label length %d", scan.byte);
    case dnsmessage::NameFault::Pointers:
      return Errorf("dns name has more than %d compression pointers", MaxNamePointers);
    case dnsmessage::NameFault::TooLong: return NewError("dns name too long");
    case dnsmessage::NameFault::None: break;
  }
  return NewError("bad dns name");
}

// err from parser p, worded for the part of record it stopped in.
Error readError(const dnsmessage::Parser& p, const Error& err, const char* fixed) {
  const auto& f = p.LastFault();
  switch (f.part) {
    case dnsmessage::Parser::Part::Name: return nameError(f.name);
    case dnsmessage::Parser::Part::Fixed: return NewError(fixed);
    case dnsmessage::Parser::Part::Data: return NewError("truncated rdata");
    default: return err;
  }
}

}  // namespace

Result<netip::Addr> ParseAnswer(std::span<const uint8_t> reply, uint16_t id, std::string_view name,
                                uint16_t qtype) {
  if (reply.size() < dnsmessage::HeaderLen) return Errorf("short dns reply (%d bytes)", reply.size());
  dnsmessage::Parser p(MaxNamePointers);
  auto h = p.Start(reply);
  if (!h.ok()) return h.err();
  if (h->ID != id) return Errorf("dns 事务 ID 不符: got %s want %s", HexID(h->ID), HexID(id));
  if (h->Truncated) return NewError("dns reply truncated (TC bit)");
  if (h->RCode != dnsmessage::RCodeSuccess) return Errorf("dns rcode %d", h->RCode);
  if (p.Counts(dnsmessage::Section::Questions) == 0) return NewError("dns reply 没有问题段");

  auto q = p.Question();
  if (!q.ok()) return readError(p, q.err(), "truncated question");
  if (q->Type != qtype) return Errorf("dns 问题类型不符: got %d want %d", q->Type, qtype);
  if (q->Class != dnsmessage::ClassINET) return Errorf("dns 问题 class 不符: got %d", q->Class);
  // The codec writes the final dot; the bridge's names have none (the root reads as "").
  std::string_view qname = q->Name.view();
  qname.remove_suffix(1);
  if (!EqualFold(qname, name)) return Errorf("dns 问题名不符: got %q want %q", qname, name);
  if (Error e = p.SkipAllQuestions()) return readError(p, e, "truncated question");

  for (;;) {
    auto rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.err(), dnsmessage::ErrSectionDone())) break;
      return readError(p, rh.err(), "truncated answer");
    }
    if (rh->Type != qtype) continue;
    if (rh->Type == TypeA && rh->Length == 4) {
      auto a = p.AResource();
      if (!a.ok()) return a.err();
      return netip::AddrFrom4(*a);
    }
    if (rh->Type == TypeAAAA && rh->Length == 16) {
      auto a = p.AAAAResource();
      if (!a.ok()) return a.err();
      return netip::AddrFrom16(*a);
    }
  }
  return Errorf("no record type %d", qtype);
}

}  // namespace hollin::netutil
