// Queries and reply checks shared by the DNS tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/dnsmessage/dnsmessage.h"
#include "base/fmt.h"
#include "base/netip/netip.h"

namespace hollin::dnstest {

namespace dm = dnsmessage;

// A query for name and type; opt >= 0 adds an OPT record advertising that UDP size.
inline std::vector<uint8_t> Query(std::string_view name, uint16_t type, uint16_t id = 0x1234, bool rd = true,
                                  int opt = -1) {
  std::vector<uint8_t> b;
  dm::Builder bl(b, dm::Header{.ID = id, .RecursionDesired = rd});
  (void)bl.StartQuestions();
  (void)bl.Question({dm::Name::MustNew(name), type, dm::ClassINET});
  if (opt >= 0) {
    (void)bl.StartAdditionals();
    dm::ResourceHeader h;
    // An OPT record belongs to the root name and reuses the class field for the UDP size, so opt =
    // 1232 is sent as class 1232.
    h.Name = dm::Name::MustNew(".");
    h.Type = dm::TypeOPT;
    h.Class = uint16_t(opt);
    (void)bl.OPTResource(h, {});
  }
  return b;
}

// ttls[i] belongs to answers[i]. soaTTL is the SOA record's own TTL, while soaMin is the minimum
// field inside its data.
struct Reply {
  dm::Header h;
  bool hasQuestion = false;
  std::vector<std::string> answers;  // "A 1.2.3.4", "PTR x.", "AAAA ..."
  std::vector<uint32_t> ttls;
  std::string soaZone;
  uint32_t soaTTL = 0, soaSerial = 0, soaMin = 0;
};

// Walks the message in wire order: header, answers, then authority. If the header cannot be read,
// the result is a default Reply, so a test should check a field that a real reply would set.
inline Reply Parse(std::span<const uint8_t> m) {
  Reply r;
  dm::Parser p;
  auto h = p.Start(m);
  if (!h.ok()) return r;
  r.h = *h;
  r.hasQuestion = p.Counts(dm::Section::Questions) > 0;
  for (;;) {
    auto a = p.AnswerHeader();
    if (!a.ok()) break;
    r.ttls.push_back(a->TTL);
    if (a->Type == dm::TypeA) {
      auto v = p.AResource();
      r.answers.push_back("A " + netip::AddrFrom4(*v).String());
    } else if (a->Type == dm::TypeAAAA) {
      auto v = p.AAAAResource();
      r.answers.push_back("AAAA " + netip::AddrFrom16(*v).String());
    } else if (a->Type == dm::TypePTR) {
      r.answers.push_back("PTR " + p.NameResource()->String());
    } else {
      r.answers.push_back(dm::TypeString(a->Type));
    }
  }
  auto s = p.AuthorityHeader();
  // Only the first authority record is examined; if it is not an SOA, soaZone stays empty and the
  // numbers stay 0.
  if (s.ok() && s->Type == dm::TypeSOA) {
    r.soaZone = s->Name.String();
    r.soaTTL = s->TTL;
    auto soa = p.SOAResource();
    if (soa.ok()) {
      r.soaSerial = soa->Serial;
      r.soaMin = soa->MinTTL;
    }
  }
  return r;
}

// Whether dnspython reads every message (each a reply made by the code under test).
inline bool DNSPythonParses(const std::vector<std::vector<uint8_t>>& msgs, std::string* why) {
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/dnspython-check.txt";
  (void)std::system(("mkdir -p " + std::string(tmp ? tmp : "/tmp")).c_str());
  FILE* f = std::fopen(path.c_str(), "w");
  for (const auto& m : msgs) {
    // One message per line in hex: bytes 0x12 0x34 become "1234", which the script turns back into
    // bytes.
    for (uint8_t b : m) std::fprintf(f, "%02x", b);
    std::fputc('\n', f);
  }
  // Closing flushes the buffered lines, which must be on disk before the script opens the file.
  std::fclose(f);
  // The path arrives as sys.argv[1]. An exception from from_wire ends the script with a nonzero
  // status at the first unreadable message, and 2>&1 sends its traceback into the pipe.
  std::string cmd = "/usr/bin/python3 -c 'import sys, dns.message\n"
                    "for l in open(sys.argv[1]):\n"
                    "    dns.message.from_wire(bytes.fromhex(l.strip()))\n' " + path + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  // Reads to end of file before pclose, so the script cannot block on a full pipe; c is an int so
  // that byte 0xff differs from EOF.
  for (int c; (c = std::fgetc(p)) != EOF;) out.push_back(char(c));
  int rc = pclose(p);
  // Filled on success too, and may be null when the caller does not want the output.
  if (why) *why = out;
  return rc == 0;
}


}  // namespace hollin::dnstest

#include "util/clientmetric/clientmetric.h"

namespace hollin::dnstest {
// The value of a published client metric, 0 before it exists.
inline int64_t Metric(std::string_view name) {
  // A linear scan that returns the first match, so a result of 0 does not tell an absent metric
  // from one still at zero.
  for (auto* m : clientmetric::Metrics())
    if (m->Name() == name) return m->Value();
  return 0;
}
}  // namespace hollin::dnstest
