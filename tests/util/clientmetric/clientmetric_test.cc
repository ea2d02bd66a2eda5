/*
 * Tests the metric registry through its two outputs: the compact string of
 * EncodeLogVellMetricsDelta() and the Prometheus text listing. Metrics, wire IDs and the time of
 * the last delta are shared by the whole process, so tests use distinct metric names and those
 * that read deltas start with Fresh(). DeltaVectors also expects wire IDs 1 and 2, so no test may
 * publish a metric in this process before it.
 */
#include "util/clientmetric/clientmetric.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "base/clock.h"

namespace hollin::clientmetric {
namespace {

using namespace std::chrono_literals;

// One fake clock for the whole program: the registry's last-delta time is process-wide, so the
// clock must never move backwards between tests.
FakeClock& Clock() {
  // Built on first use and never freed, so the default clock stays valid until the process ends.
  static FakeClock* c = [] {
    auto* fc = new FakeClock;
    SetDefaultClock(fc);
    return fc;
  }();
  return *c;
}

// Drains whatever earlier tests left changed, then moves past the 15 s rule.
void Fresh() {
  // An hour is well past the 15 s rule, so the encode below is not held back and clears pending
  // changes. The 16 s after it let the test's own first encode write again.
  Clock().Advance(1h);
  (void)EncodeLogVellMetricsDelta();
  Clock().Advance(16s);
}

TEST(ClientMetric, HexVarint) {
  struct Row {
    int64_t x;
    // Zigzag maps 64 to 128, whose low seven bits are 0 with more to follow: byte 80, then 01. In
    // the same way -65 becomes 129, written 8101, and -3 becomes 5, a single byte 05.
    const char* want;
  } rows[] = {{0, "00"}, {1, "02"}, {-1, "01"}, {5, "0a"}, {64, "8001"}, {-65, "8101"}, {3, "06"}, {-3, "05"}};
  for (const auto& r : rows) {
    std::string out;
    AppendHexVarint(out, r.x);
    EXPECT_EQ(out, r.want) << r.x;
  }
}

// The zigzag and varint rules, written again independently in Python.
TEST(ClientMetric, HexVarintFullRangeAgainstPython) {
  const int64_t xs[] = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), -1, 0,
                        1LL << 62, -(1LL << 62), 123456789012345LL, -987654321098765LL};
  // For negative x the XOR with -1 turns 2x into -2x - 1, so -1 becomes 1 and the smallest int64
  // becomes 2^64 - 1.
  std::string prog =
      "import sys\n"
      "def hv(x):\n"
      "  u = (x << 1) ^ (-1 if x < 0 else 0)\n"
      "  u &= (1 << 64) - 1\n"
      "  out = b''\n"
      "  while True:\n"
      "    b = u & 0x7f\n"
      "    u >>= 7\n"
      "    if u: b |= 0x80\n"
      "    out += bytes([b])\n"
      "    if not u: break\n"
      "  return out.hex()\n"
      "for line in sys.stdin: print(hv(int(line)))\n";
  char dir[] = "/tmp/cmtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string py = std::string(dir) + "/hv.py", in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  std::ofstream(py) << prog;
  {
    // The block closes f, which flushes the numbers to disk before Python reads them.
    std::ofstream f(in);
    for (int64_t x : xs) f << x << "\n";
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + py + " < " + in + " > " + out).c_str()), 0);
  std::ifstream f(out);
  for (int64_t x : xs) {
    std::string want;
    std::getline(f, want);
    std::string got;
    AppendHexVarint(got, x);
    EXPECT_EQ(got, want) << x;
    // 64 bits need at most ten groups of seven, so ten bytes or 20 hex digits.
    EXPECT_LE(got.size(), 20u);
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(ClientMetric, DeltaVectors) {
  Fresh();
  Metric* foo = NewCounter("foo_bar");
  foo->Add(5);
  // N introduces a name: 0e is the varint for its length 7, then foo_bar. S sets a value: 02 is
  // wire ID 1 and 0a is 5.
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "N0efoo_barS020a");
  foo->Add(3);
  // Within 15 s nothing is written, even though foo_bar changed.
  Clock().Advance(14s);
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "");
  Clock().Advance(2s);
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "I0206");

  Metric* up = NewGauge("up");
  up->Set(-1);
  Clock().Advance(16s);
  // The gauge_ prefix is part of the written name, so its length is 8 (10). The value -1 is
  // written as 01 under wire ID 2 (04).
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "N10gauge_upS0401");
}

TEST(ClientMetric, ZeroFiveFiveTwoAndRenaming) {
  Fresh();
  Metric* m = NewGauge("zffr_gauge");
  // Unchanged at 0: never written.
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "");
  m->Set(5);
  Clock().Advance(16s);
  std::string first = EncodeLogVellMetricsDelta();
  // N20, the 16 characters of gauge_zffr_gauge and S make 20 characters. The ID that follows is
  // taken as two hex digits, which holds for wire IDs up to 63.
  ASSERT_EQ(first.substr(0, 20), "N20gauge_zffr_gaugeS");
  std::string id = first.substr(20, 2);
  EXPECT_EQ(first.substr(22), "0a");
  Clock().Advance(16s);
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "");
  m->Set(2);
  Clock().Advance(16s);
  // The gauge went from 5 to 2, so the increment is -3, written 05.
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "I" + id + "05");
  // More than 4 h after the name was written: named again with its value.
  Clock().Advance(4h + 1s);
  m->Set(3);
  // A renamed metric carries its full value 3 (06), not the step of 1 since the last delta.
  EXPECT_EQ(EncodeLogVellMetricsDelta(), "N20gauge_zffr_gaugeS" + id + "06");
}

TEST(ClientMetric, AggregateUnregister) {
  Fresh();
  AggregateCounter* agg = NewAggregateCounter("agg_total");
  // Contributors outlive the test: the aggregate stays published.
  static std::atomic<int64_t> a{99}, b{0};
  agg->Register(&a);
  // Register sets the source to zero, so the 99 it held before is not counted.
  EXPECT_EQ(a.load(), 0);
  agg->Register(&b);
  a += 4;
  b += 6;
  EXPECT_EQ(agg->Value(), 10);
  // One source leaving keeps what it counted.
  agg->Unregister(&a);
  a += 100;
  // The 4 counted by a before it left plus the 6 from b; the later 100 no longer reaches the
  // aggregate.
  EXPECT_EQ(agg->Value(), 10);
  std::string d = EncodeLogVellMetricsDelta();
  ASSERT_EQ(d.substr(0, 13), "N12agg_totalS");
  std::string id = d.substr(13, 2);
  // UnregisterAll drops the total; the next delta is negative.
  agg->UnregisterAll();
  static std::atomic<int64_t> c{0};
  agg->Register(&c);
  c += 1;
  Clock().Advance(16s);
  std::string want = "I" + id;
  // The last delta reported a total of 10 and the new total is 1, hence -9.
  AppendHexVarint(want, -9);
  EXPECT_EQ(EncodeLogVellMetricsDelta(), want);
}

TEST(ClientMetric, CheckedCreation) {
  auto ok = NewCounterChecked("checked_one");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(HasPublished("checked_one"));
  // Counters and gauges share one set of names, so the kind makes no difference to the clash.
  auto dup = NewGaugeChecked("checked_one");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.err().Message(), "duplicate metric checked_one");
  auto bad = NewCounterChecked("bad.name");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().Message(), "illegal metric name \"bad.name\" (index 3)");
  auto empty = NewCounterChecked("");
  ASSERT_FALSE(empty.ok());
  // An empty name has no offending character to point at, so the index is -1.
  EXPECT_EQ(empty.err().Message(), "illegal metric name \"\" (index -1)");
}

// gtest runs suites whose names end in DeathTest before the others. Each statement dies in a child
// process, which is why death_func can be used twice.
TEST(ClientMetricDeathTest, Misuse) {
  EXPECT_DEATH(NewCounter("a-b"), "illegal metric name \"a-b\" \\(index 1\\)");
  // Metrics are made inside the child only, so the parent's wire IDs stay as they were.
  EXPECT_DEATH(
      {
        NewCounter("death_dup");
        NewGauge("death_dup");
      },
      "duplicate metric death_dup");
  EXPECT_DEATH(NewCounterFunc("death_func", [] { return int64_t{0}; })->Add(1),
               "Add\\(\\) called on metric with value function");
  EXPECT_DEATH(NewCounterFunc("death_func", [] { return int64_t{0}; })->Set(1),
               "Set\\(\\) called on metric with value function");
}

TEST(ClientMetric, PrometheusListingReadByPrometheusClient) {
  NewGauge("prom_x")->Set(-7);
  NewCounter("prom_y")->Add(3);
  std::string text;
  AppendPrometheusExpositionFormat(text);
  EXPECT_NE(text.find("# TYPE prom_x gauge\nprom_x -7\n"), std::string::npos);
  char path[] = "/tmp/cmpromXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // The script sits inside double shell quotes, so its Python strings use single quotes. A failed
  // assert makes Python exit with a nonzero status, which ends up in rc.
  std::string cmd = std::string("/usr/bin/python3 -c \"import sys\n"
                                "from prometheus_client.parser import text_string_to_metric_families as p\n"
                                "fams = {f.name: f for f in p(open('") +
                    path +
                    "').read())}\n"
                    "assert fams['prom_x'].type == 'gauge' and fams['prom_x'].samples[0].value == -7\n"
                    "assert fams['prom_y'].type == 'counter' and fams['prom_y'].samples[0].value == 3\n\"";
  int rc = std::system(cmd.c_str());
  unlink(path);
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace hollin::clientmetric

