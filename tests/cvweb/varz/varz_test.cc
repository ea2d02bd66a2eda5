/*
 * Checks the Prometheus text that WriteAll produces for hand-built lists of metrics, comparing
 * whole strings so that order, type lines and skip notes all count. Most tests pass their list
 * through WriteVars, which plays the part of the variable registry, so they don't depend on what
 * else the process has registered. The handler test goes through ExpvarDoHandler with an in-memory
 * response, and the last test reads the real registry after Init.
 */
#include "cvweb/varz/varz.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hollin::varz {
namespace {

using VarList = std::vector<std::pair<std::string, std::shared_ptr<metrics::Var>>>;

// Visits the list in the order given, so any sorting seen in the result comes from WriteAll:
// gauge_b is passed before counter_a in one case, yet a is printed first.
std::string WriteVars(const VarList& vars) {
  std::string out;
  WriteAll(out, [&](const Visitor& visit) {
    for (const auto& [k, v] : vars) visit(k, v);
  });
  return out;
}

std::shared_ptr<metrics::Int> IntOf(int64_t n) {
  auto v = std::make_shared<metrics::Int>();
  v->Set(n);
  return v;
}

// Builds a new map on each call, so a test can add entries to its own without changing another's
// expected text.
std::shared_ptr<metrics::Map> MapAB() {
  auto m = std::make_shared<metrics::Map>();
  m->Add("a", 1);
  m->Add("b", 2);
  return m;
}

TEST(VarzTest, NamingAndWriting) {
  struct Case {
    const char* name;
    VarList vars;
    const char* want;
  };
  auto f = std::make_shared<metrics::Float>();
  f->Set(1.5);
  // The name carries the type and label. In counter_labelmap_reason_drops, counter gives the TYPE
  // line, reason the label and drops the metric name; without counter_ the entries flatten to
  // drops_a and drops_b with no TYPE line. The four bytes of the non-ASCII name collapse into a
  // single underscore.
  const std::vector<Case> cases = {
      {"typed integer", {{"gauge_active_conns", IntOf(3)}},
       "# TYPE active_conns gauge\nactive_conns 3\n"},
      {"untyped integer", {{"requests", IntOf(4)}}, "# TYPE requests counter\nrequests 4\n"},
      {"untyped float", {{"requests", f}}, "# TYPE requests gauge\nrequests 1.5\n"},
      {"labelled map", {{"counter_labelmap_reason_drops", MapAB()}},
       "# TYPE drops counter\ndrops{reason=\"a\"} 1\ndrops{reason=\"b\"} 2\n"},
      {"untyped label map", {{"labelmap_reason_drops", MapAB()}}, "drops_a 1\ndrops_b 2\n"},
      {"leading digit", {{"9lives", IntOf(1)}}, "# TYPE _9lives counter\n_9lives 1\n"},
      {"punctuation", {{"a.b-c", IntOf(1)}}, "# TYPE a_b_c counter\na_b_c 1\n"},
      {"non-ASCII only", {{"\xc3\xa9\xc3\xa9", IntOf(1)}}, "# TYPE _ counter\n_ 1\n"},
      {"sorted without prefix", {{"gauge_b", IntOf(2)}, {"counter_a", IntOf(1)}},
       "# TYPE a counter\na 1\n# TYPE b gauge\nb 2\n"},
      {"foo_version", {{"foo_version", StaticStringVar("1.2")}}, "foo_version{version=\"1.2\"} 1\n"},
      {"memstats", {{"memstats", StaticStringVar("x")}}, ""},
      {"untyped func record", {{"thing", metrics::NewFunc([] { return std::map<std::string, int>{{"a", 1}}; })}},
       "# skipping expvar \"thing\" (metrics.Func returning map[string]int) with undeclared "
       "Prometheus type\n"},
      {"typed func int32", {{"gauge_x", metrics::NewFunc([] { return int32_t{5}; })}},
       "# skipping expvar func \"x\" returning unknown type int\n"},
      {"typed func int64", {{"gauge_x", metrics::NewFunc([] { return int64_t{5}; })}},
       "# TYPE x gauge\nx 5\n"},
      {"untyped func number", {{"n", metrics::NewFunc([] { return 1e6; })}}, "n 1e+06\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(WriteVars(tc.vars), tc.want);
  }
}

TEST(VarzTest, MapEntriesOfOtherKindsAreSkipped) {
  auto m = MapAB();
  // A static string reports its kind as metrics.Func, which is the type named in the skip note.
  // The numeric entries must still be written.
  m->Set("c", StaticStringVar("x"));
  EXPECT_EQ(WriteVars({{"counter_labelmap_reason_drops", m}}),
            "# TYPE drops counter\ndrops{reason=\"a\"} 1\ndrops{reason=\"b\"} 2\n"
            "# skipping \"drops\" expvar map key \"c\" with unknown value type metrics.Func\n");
}

TEST(VarzTest, LabelMapAndLabelledMaps) {
  auto lm = std::make_shared<metrics::LabelMap>("why");
  // A raw newline would split the sample across two lines, so it has to come out as a backslash
  // and an n.
  lm->Add("line\nfeed", 1);
  EXPECT_EQ(WriteVars({{"counter_patchify_miss", lm}}),
            "# TYPE patchify_miss counter\npatchify_miss{why=\"line\\nfeed\"} 1\n");
}

TEST(VarzTest, VersionNamesTheProgram) {
  const std::string out = WriteVars({{"version", StaticStringVar("1.2.3")}});
  // With a start position of 0, rfind can only match at the beginning, making this a prefix check.
  EXPECT_EQ(out.rfind("version{version=\"1.2.3\",binary=\"test_cvweb_varz\"} 1\n", 0), 0u) << out;
}

class Recorder final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h; }
  void WriteHeader(int code) override { status = code; }
  Error Flush() override { return {}; }
  int Status() const override { return status; }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    body.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  http::Header h;
  // Stays 0 unless WriteHeader is called; Write leaves it alone.
  int status = 0;
  std::string body;
};

TEST(VarzTest, HandlerWritesTextFormat) {
  auto handler = ExpvarDoHandler([](const Visitor& visit) { visit("gauge_x", IntOf(1)); });
  Recorder w;
  http::Request r;
  handler->ServeHTTP(w, r);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/plain;version=0.0.4;charset=utf-8");
  EXPECT_EQ(w.body, "# TYPE x gauge\nx 1\n");
}

TEST(VarzTest, ProcessVariables) {
  Init();
  // The second call checks that repeated initialisation is tolerated.
  Init();
  EXPECT_NE(metrics::Get("process_start_unix_time"), nullptr);
  EXPECT_NE(metrics::Get("counter_uptime_sec"), nullptr);
  EXPECT_NE(metrics::Get("gauge_tasks"), nullptr);
  std::string out;
  // This walks the process-wide registry, so the checks below search for fragments instead of
  // comparing the whole output.
  WriteAll(out, [](const Visitor& visit) { metrics::Do(visit); });
  EXPECT_NE(out.find("# TYPE uptime_sec counter\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cxx_version{version="), std::string::npos) << out;
}

}  // namespace
}  // namespace hollin::varz
