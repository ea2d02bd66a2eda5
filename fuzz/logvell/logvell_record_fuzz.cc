// Any log line (level markers, text, JSON with a logvell member, invalid UTF-8) becomes exactly
// one record that is a valid, strict JSON object on one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/json/json.h"
#include "logvell/logvell.h"

namespace {

class Keep final : public hollin::logvell::Buffer {
 public:
  hollin::Result<bool> TryReadLine(std::string&) override { return false; }
  hollin::Result<size_t> Write(std::string_view r) override {
    last.assign(r);
    return r.size();
  }
  std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static hollin::FakeClock clock;
  static auto buf = std::make_shared<Keep>();
  static auto lg = hollin::logvell::NewLogger({.Clock = &clock, .Stderr = hollin::logvell::DiscardWriter(),
                                               .Buffer = buf, .MaxUploadSize = 4096,
                                               .FlushDelayFn = [] { return hollin::Duration(std::chrono::hours(1)); }});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  buf->last.clear();
  (void)lg->Write(in);
  if (size == 0) return 0;
  const std::string& rec = buf->last;
  if (rec.empty() || rec.back() != '\n' || rec.find('\n') != rec.size() - 1) std::abort();
  if (!hollin::json::ValidStrict(std::string_view(rec).substr(0, rec.size() - 1))) std::abort();
  return 0;
}
