#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace hollin::metrics {
// Records outside the anonymous namespace: their type names would count as unused there.
namespace testrecords {

struct DropLabels {
  std::string Reason;
  HOLLIN_RECORD(DropLabels, "usermetric.DropLabels", HOLLIN_FIELD(Reason))
};

struct ServeLabels {
  std::string Service;
  bool Up = false;
  int32_t Port = 0;
  uint8_t Tier = 0;
  HOLLIN_RECORD(ServeLabels, "ipnlocal.serveLabels", HOLLIN_FIELD(Service, Label("service")),
                HOLLIN_FIELD(Up, Label("up")), HOLLIN_FIELD(Port), HOLLIN_FIELD(Tier))
};

struct NoLabels {
  HOLLIN_RECORD(NoLabels, "test.NoLabels")
};

}  // namespace testrecords
using namespace testrecords;

namespace {

std::string Write(const auto& m, std::string_view name) {
  std::string out;
  m.WritePrometheus(out, name);
  return out;
}

TEST(FloatTextTest, ShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  const std::vector<Case> cases = {
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456, "123456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {2, "2"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatFloat(tc.v), tc.want) << tc.want;
}

TEST(MultiLabelMapTest, WritesInLabelOrderWithComments) {
  MultiLabelMap<DropLabels> m("counter", "packets dropped");
  m.Add({"error"}, 2);
  m.Add({"acl"}, 5);
  m.Add({"acl"}, 1);
  EXPECT_EQ(Write(m, "drops"),
            "# TYPE drops counter\n"
            "# HELP drops packets dropped\n"
            "drops{reason=\"acl\"} 6\n"
            "drops{reason=\"error\"} 2\n");
  EXPECT_EQ(m.String(), "\"MultiLabelMap\"");
}

TEST(MultiLabelMapTest, SetReplacesInPlaceAndAddSkipsOtherKinds) {
  MultiLabelMap<DropLabels> m;
  m.Add({"acl"}, 1);
  auto f = std::make_shared<Float>();
  f->Set(1e6);
  m.Set({"acl"}, f);
  m.Add({"acl"}, 5);  // a float variable: nothing
  m.Set({"zzz"}, NewFunc([] { return 2; }));
  EXPECT_EQ(Write(m, "x"), "x{reason=\"acl\"} 1e+06\nx{reason=\"zzz\"} 2\n");
  EXPECT_EQ(m.Get({"acl"}), f);
  EXPECT_EQ(m.Get({"none"}), nullptr);
}

TEST(MultiLabelMapTest, LabelsOfEveryKindAndEscaping) {
  EXPECT_EQ(LabelString(ServeLabels{"a\"b\\c\nd", true, -53, 7}),
            R"({service="a\"b\\c\nd",up="true",port="-53",tier="7"})");
  EXPECT_EQ(LabelString(NoLabels{}), "{}");
  MultiLabelMap<DropLabels> empty("gauge", "h");
  EXPECT_EQ(Write(empty, "e"), "# TYPE e gauge\n# HELP e h\n");
}

TEST(MultiLabelMapTest, ConcurrentAddsInsertOnce) {
  MultiLabelMap<DropLabels> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&m] {
      for (int i = 0; i < 1000; ++i) m.Add({i % 2 == 0 ? "acl" : "error"}, 1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Write(m, "d"), "d{reason=\"acl\"} 4000\nd{reason=\"error\"} 4000\n");
}

TEST(LabelMapTest, PublishedAndSorted) {
  auto lm = NewLabelMap("counter_test_patchify_miss", "why");
  lm->Add("b", 1);
  lm->Add("a", 2);
  lm->Add("b", 1);
  EXPECT_EQ(lm->Label, "why");
  EXPECT_EQ(lm->String(), R"({"a": 2, "b": 2})");
  EXPECT_EQ(Get("counter_test_patchify_miss"), lm);
}

TEST(HistogramTest, PromExport) {
  Histogram h({0.5, 1, 1e6});
  h.Observe(0.25);
  h.Observe(0.75);
  h.Observe(5);
  std::string out;
  h.PromExport(out, "lat");
  EXPECT_EQ(out,
            "# TYPE lat histogram\n"
            "lat_bucket{le=\"0.5\"} 1\n"
            "lat_bucket{le=\"1\"} 2\n"
            "lat_bucket{le=\"1e+06\"} 3\n"
            "lat_bucket{le=\"+Inf\"} 3\n"
            "lat_sum 6\n"
            "lat_count 3\n");
}

TEST(VarsTest, RegistryIsSortedAndMapsWriteJSON) {
  auto m = std::make_shared<Map>();
  m->Add("x", 3);
  m->AddFloat("y", 1.5);
  Publish("zz_test_map", m);
  Publish("aa_test_int", std::make_shared<Int>());
  std::vector<std::string> names;
  Do([&](const std::string& n, const std::shared_ptr<Var>&) {
    if (n.find("_test_") != std::string::npos) names.push_back(n);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"aa_test_int", "counter_test_patchify_miss", "zz_test_map"}));
  EXPECT_EQ(m->String(), R"({"x": 3, "y": 1.5})");
}

TEST(VarsDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Publish("dup", std::make_shared<Int>());
        Publish("dup", std::make_shared<Int>());
      },
      "reuse of published variable name dup");
  EXPECT_DEATH(
      {
        Map m;
        m.Set("f", std::make_shared<Float>());
        m.Add("f", 1);
      },
      "not an integer");
}

}  // namespace
}  // namespace hollin::metrics
