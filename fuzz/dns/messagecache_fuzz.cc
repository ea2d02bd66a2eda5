// The message cache fed an arbitrary query and reply (the input split at its first byte's value):
// adding and answering must not crash, and a reply it makes must parse again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/dnsmessage/dnsmessage.h"
#include "net/dnscache/messagecache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = std::min<size_t>(data[0], size - 1);
  std::span<const uint8_t> q(data + 1, cut), r(data + 1 + cut, size - 1 - cut);
  hollin::dnscache::MessageCache c;
  (void)c.AddCacheEntry(q, r);
  std::string out;
  if (!c.ReplyFromCache(out, q)) {
    hollin::dnsmessage::Parser p;
    std::span<const uint8_t> m(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    if (!p.Start(m).ok() || !p.Question().ok()) __builtin_trap();
    for (;;) {
      auto h = p.AnswerHeader();
      if (!h.ok()) {
        if (!Is(h.err(), hollin::dnsmessage::ErrSectionDone())) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
