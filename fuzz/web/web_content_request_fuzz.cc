// The content server's reading of Range, If-Range and If-Modified-Since: the input's lines are
// the three header values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cvweb/fstree/fstree.h"
#include "base/http/content.h"

namespace {
class Sink final : public hollin::http::ResponseWriter {
 public:
  hollin::http::Header& Header() override { return h; }
  void WriteHeader(int) override {}
  hollin::Error Flush() override { return {}; }
  int Status() const override { return 0; }
  hollin::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  hollin::http::Header h;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (int i = 0, at = 0; i < 3; i++) {
    size_t nl = s.find('\n', at);
    parts[i] = s.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (nl == std::string::npos) break;
    at = static_cast<int>(nl + 1);
  }
  static const auto fs = [] {
    auto m = std::make_shared<hollin::fstree::MemFS>();
    m->Add("a.txt", std::string(300, 'x'), hollin::Time::Unix(1796901441, 0));
    return m;
  }();
  auto f = fs->Open("a.txt");
  if (!f.ok()) return 0;
  hollin::http::Request r;
  r.Header.Set("Range", parts[0]);
  r.Header.Set("If-Range", parts[1]);
  r.Header.Set("If-Modified-Since", parts[2]);
  Sink w;
  hollin::http::ServeContent(w, r, "a.txt", hollin::Time::Unix(1796901441, 0), **f);
  return 0;
}
