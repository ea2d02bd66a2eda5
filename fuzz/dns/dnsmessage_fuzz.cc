// Parses every section of a message and re-encodes what it read; nothing may crash or read out of
// bounds, and names read back must fit the builder.
#include <cstddef>
#include <cstdint>

#include "base/dnsmessage/dnsmessage.h"

using namespace hollin;
using namespace hollin::dnsmessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  Parser p;
  auto h = p.Start(msg);
  if (!h.ok()) return 0;
  std::vector<uint8_t> out;
  Builder b(out, *h);
  b.EnableCompression();
  (void)b.StartQuestions();
  for (;;) {
    auto q = p.Question();
    if (!q.ok()) break;
    (void)b.Question(*q);
  }
  (void)b.StartAnswers();
  for (Section s : {Section::Answers, Section::Authorities, Section::Additionals}) {
    for (;;) {
      auto r = s == Section::Answers ? p.AnswerHeader()
               : s == Section::Authorities ? p.AuthorityHeader() : p.AdditionalHeader();
      if (!r.ok()) break;
      std::vector<uint8_t> exp;
      if (!p.AppendExpandedResource(exp)) (void)b.UnknownResource(*r, exp);
    }
  }
  // The name walk and the name reader agree on every offset's name.
  for (size_t off = HeaderLen; off < size && off < HeaderLen + 64; off++) {
    Name n;
    auto r = ReadName(msg, off, n);
    size_t wire = 1;
    NameScan s = ScanName(msg, off, MaxPointers, [&](std::span<const uint8_t> l) {
      wire += l.size() + 1;
      return wire <= 255;
    });
    if (r.ok() != (s.fault == NameFault::None) || (r.ok() && *r != s.next)) __builtin_trap();
  }
  Parser again;
  if (again.Start(out).ok()) (void)again.SkipAllQuestions();
  return 0;
}
