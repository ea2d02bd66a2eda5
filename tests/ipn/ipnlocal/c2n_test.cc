// The control-to-node dispatcher's table.
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"

namespace hollin::ipnlocal {
namespace {

// A minimal in-memory response writer.
class recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  Error Flush() override { return {}; }
  int Status() const override { return code; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    if (code == 0) code = 200;
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  http::Header h;
  int code = 0;
  std::string body;
};

TEST(C2NTest, Dispatch) {
  auto t = ipnlocaltest::newTestBackend();
  ASSERT_TRUE(t->b);
  struct {
    std::string method, path;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/logvell/flush", 405, "bad method\n"},
      {"POST", "/tls-cert-status", 400, "unknown c2n path\n"},
      {"GET", "/debug/pprof/heap", 501, "not implemented\n"},
      {"GET", "/debug/component-logging?component=nope&secs=1", 200,
       "{\"Error\":\"unknown component \\\"nope\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.Method = c.method;
    auto u = http::URL::ParseRequestURI(c.path);
    ASSERT_TRUE(u.ok());
    r.URL = *u;
    recorder w;
    t->b->handleC2N(w, r);
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace hollin::ipnlocal
