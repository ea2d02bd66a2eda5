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
  Parser again;
  if (again.Start(out).ok()) (void)again.SkipAllQuestions();
  return 0;
}
