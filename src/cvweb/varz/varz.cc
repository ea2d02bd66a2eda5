/*
 * Turns published variables into Prometheus text and publishes a few about the process itself.
 * WriteAll gathers the variables through the DoFn and passes them to writePromExpVar, which gets
 * name, type and label from prometheusMetric and then picks a form by the variable's dynamic type.
 * A value that has no form is left out, as a rule with a "# skipping" line in the output, so one
 * odd variable does not spoil the page. Parsed names stay in a cache shared by all threads under
 * its mutex.
 */
#include "cvweb/varz/varz.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/task.h"
#include "version/version.h"

namespace hollin::varz {

namespace {

// Fixed by the first call, which is why Init reads it early: Uptime counts from that moment.
const Time& startTime() {
  static const Time t = Now();
  return t;
}

// Holds one entry for each distinct prefix and key seen, and nothing removes them, so keys should
// come from a bounded set.
struct NameCache {
  Mutex mu;
  std::map<std::string, PrometheusMetricDetails, std::less<>> m HOLLIN_GUARDED_BY(mu);
};

NameCache& nameCache() {
  static auto* c = new NameCache();
  return *c;
}

bool cutPrefix(std::string_view& s, std::string_view p) {
  if (s.substr(0, p.size()) != p) return false;
  s.remove_prefix(p.size());
  return true;
}

const std::string& programBaseName() {
  static const std::string name = [] {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    // readlink does not end the text with a zero byte, so the length comes from n. On failure the
    // name is empty, and stays so for the life of the process.
    if (n <= 0) return std::string();
    std::string_view p(buf, static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }();
  return name;
}

// Finds the line "btime 1700000000" and returns its number. 0 stands for no such line or a number
// that does not parse, and Init then publishes nothing.
int64_t bootTime() {
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    std::string_view l(line);
    if (!cutPrefix(l, "btime ")) continue;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    auto v = ParseInt(l, 10, 64);
    return v.ok() ? *v : 0;
  }
  return 0;
}

// Appends nothing for other types, so callers test isNumber first.
void appendNumber(std::string& out, const metrics::Var& v) {
  if (const auto* i = dynamic_cast<const metrics::Int*>(&v)) {
    out += std::to_string(i->Value());
  } else if (const auto* f = dynamic_cast<const metrics::Float*>(&v)) {
    metrics::AppendFloat(out, f->Value());
  }
}

bool isNumber(const metrics::Var& v) {
  return dynamic_cast<const metrics::Int*>(&v) != nullptr ||
         dynamic_cast<const metrics::Float*>(&v) != nullptr;
}

void typePair(std::string& out, std::string_view name, std::string_view type,
              const std::string& value) {
  out += Sprintf("# TYPE %s %s\n%s %s\n", name, type, name, value);
}

std::string varTypeName(const metrics::Var& v) {
  if (dynamic_cast<const metrics::Map*>(&v)) return "*metrics.Map";
  if (dynamic_cast<const metrics::LabelMap*>(&v)) return "*metrics.LabelMap";
  if (dynamic_cast<const metrics::Histogram*>(&v)) return "*metrics.Histogram";
  if (dynamic_cast<const metrics::Func*>(&v)) return "metrics.Func";
  return "metrics.Var";
}

// With name "hits", label "code" and an entry "200" of value 5, this writes hits{code="200"} 5, or
// hits_200 5 without a label. An entry that is null or not a number becomes a comment line and the
// others still go out.
void writeMapEntries(std::string& out, std::string_view name, std::string_view label,
                     bool withLabel, const metrics::Map& m) {
  m.Do([&](const std::string& k, const std::shared_ptr<metrics::Var>& ev) {
    if (!ev || !isNumber(*ev)) {
      out += Sprintf("# skipping %q expvar map key %q with unknown value type %s\n", name, k,
                     ev ? varTypeName(*ev) : std::string("<nil>"));
      return;
    }
    std::string val;
    appendNumber(val, *ev);
    if (withLabel) {
      out += Sprintf("%s{%s=%q} %s\n", name, label, k, val);
    } else {
      out += Sprintf("%s_%s %s\n", name, k, val);
    }
  });
}

}  // namespace

std::string_view removeTypePrefixes(std::string_view key) {
  for (std::string_view p : {"gauge_", "counter_", "labelmap_", "histogram_"}) {
    // Stops at the first match, so "counter_labelmap_code_hits" becomes "labelmap_code_hits".
    if (cutPrefix(key, p)) return key;
  }
  return key;
}

// Takes the key apart from the left, type before label: "counter_labelmap_code_hits" gives type
// counter, label code and name hits. The lock is not held while parsing, so two threads may work
// out the same key; both get the same result and the second insert changes nothing.
PrometheusMetricDetails prometheusMetric(std::string_view prefix, std::string_view key) {
  const std::string cacheKey = std::string(prefix) + std::string(key);
  NameCache& c = nameCache();
  {
    MutexLock l(c.mu);
    if (auto it = c.m.find(cacheKey); it != c.m.end()) return it->second;
  }
  PrometheusMetricDetails d;
  if (cutPrefix(key, "gauge_")) {
    d.Type = "gauge";
  } else if (cutPrefix(key, "counter_")) {
    d.Type = "counter";
  } else if (cutPrefix(key, "histogram_")) {
    d.Type = "histogram";
  }
  // Only a "labelmap_" key names a label (so gauge_active_conns stays active_conns).
  if (cutPrefix(key, "labelmap_")) {
    // Without a second underscore there is no label: "labelmap_hits" is just the name hits.
    if (size_t u = key.find('_'); u != std::string_view::npos) {
      d.Label = std::string(key.substr(0, u));
      key.remove_prefix(u + 1);
    }
  }
  // Other printable ASCII becomes an underscore, while control characters and the bytes of
  // non-ASCII letters vanish: "a-b" gives "a_b".
  for (char c8 : std::string(prefix) + std::string(key)) {
    const unsigned char ch = static_cast<unsigned char>(c8);
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
        ch == '_' || ch == ':') {
      d.Name += static_cast<char>(ch);
    } else if (ch >= 0x20 && ch <= 0x7e) {
      d.Name += '_';
    }
  }
  // A metric name may not be empty or start with a digit, so "2xx" becomes "_2xx".
  if (d.Name.empty() || (d.Name[0] >= '0' && d.Name[0] <= '9')) d.Name.insert(0, "_");
  MutexLock l(c.mu);
  c.m.insert_or_assign(cacheKey, d);
  return d;
}

// The order of the tests matters. Plain numbers come first, since they have a default type (gauge
// for Float, counter for Int); then variables that write themselves; then whatever has no declared
// type; and last the histograms, maps and functions that need the type or can do without it.
void writePromExpVar(std::string& out, std::string_view prefix, std::string_view key,
                     const metrics::Var& v) {
  const PrometheusMetricDetails d = prometheusMetric(prefix, key);
  const std::string& name = d.Name;
  const std::string& type = d.Type;
  if (const auto* f = dynamic_cast<const metrics::Float*>(&v)) {
    typePair(out, name, type.empty() ? "gauge" : type, metrics::FormatFloat(f->Value()));
    return;
  }
  if (const auto* i = dynamic_cast<const metrics::Int*>(&v)) {
    typePair(out, name, type.empty() ? "counter" : type, std::to_string(i->Value()));
    return;
  }
  if (const auto* w = dynamic_cast<const metrics::PrometheusWriter*>(&v)) {
    w->WritePrometheus(out, name);
    return;
  }
  const auto* fn = dynamic_cast<const metrics::Func*>(&v);
  const auto* map = dynamic_cast<const metrics::Map*>(&v);
  const auto* lm = dynamic_cast<const metrics::LabelMap*>(&v);
  if (type.empty()) {
    std::string desc = varTypeName(v);
    if (fn) {
      // Left out without a comment line. The test is on the raw key, not on the cleaned name.
      if (key == "memstats") return;
      const metrics::FuncValue r = fn->Value();
      using K = metrics::FuncValue::Kind;
      // Prometheus values are numbers, so a version text travels as a label on a constant 1. The
      // size test comes first because size() - 7 would wrap for a shorter name.
      if (r.kind == K::Text && name.size() >= 7 && name.compare(name.size() - 7, 7, "version") == 0) {
        if (name == "version") {
          out += Sprintf("%s{version=%q,binary=%q} 1\n", name, r.text, programBaseName());
        } else {
          out += Sprintf("%s{version=%q} 1\n", name, r.text);
        }
        return;
      }
      if (r.kind == K::Signed || r.kind == K::Unsigned || r.kind == K::Float) {
        out += name + " " + r.JSON() + "\n";
        if (r.kind == K::Float) {
          // Takes off the JSON number and its newline to write the float in the Prometheus form
          // instead: "x 1.5\n" is cut by 3 + 1 characters to "x ", and the number is appended
          // again.
          out.resize(out.size() - r.JSON().size() - 1);
          metrics::AppendFloat(out, r.f);
          out += '\n';
        }
        return;
      }
      desc += " returning " + r.typeName;
    }
    // Maps go on without a type. Anything else that gets here, a histogram included, needs a type
    // prefix on its key.
    if (!map && !lm) {
      out += "# skipping expvar ";
      AppendQuote(out, name);
      out += " (" + desc + ") with undeclared Prometheus type\n";
      return;
    }
  }
  if (const auto* h = dynamic_cast<const metrics::Histogram*>(&v)) {
    h->PromExport(out, name);
    return;
  }
  if (map) {
    // Both are needed. "labelmap_code_hits" has a label but no type, so its entries come out flat,
    // as hits_200.
    const bool labelled = !d.Label.empty() && !type.empty();
    if (labelled) out += Sprintf("# TYPE %s %s\n", name, type);
    writeMapEntries(out, name, d.Label, labelled, *map);
    return;
  }
  if (fn) {
    const metrics::FuncValue r = fn->Value();
    using K = metrics::FuncValue::Kind;
    // Stricter than the untyped case above: with a declared type, a function must return a signed
    // 64-bit integer or a 64-bit float. Unsigned and narrower results become a comment line.
    if ((r.kind == K::Float && r.bits == 64) || (r.kind == K::Signed && r.bits == 64)) {
      std::string val;
      if (r.kind == K::Float) {
        metrics::AppendFloat(val, r.f);
      } else {
        val = std::to_string(r.i);
      }
      typePair(out, name, type, val);
    } else {
      out += Sprintf("# skipping expvar func %q returning unknown type %s\n", name, r.typeName);
    }
    return;
  }
  if (lm) {
    if (!type.empty()) out += Sprintf("# TYPE %s %s\n", name, type);
    // The label comes from the variable itself; one in the key is not used here.
    const std::string label = lm->Label.empty() ? "label" : lm->Label;
    writeMapEntries(out, name, label, true, lm->map());
  }
}

void WriteAll(std::string& out, const DoFn& doFn) {
  struct Entry {
    std::string key;
    std::shared_ptr<metrics::Var> v;
    std::string_view sortKey;
  };
  std::vector<Entry> entries;
  doFn([&](const std::string& key, const std::shared_ptr<metrics::Var>& v) {
    entries.push_back({key, v, {}});
  });
  for (auto& e : entries) e.sortKey = removeTypePrefixes(e.key);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.sortKey < b.sortKey; });
  for (const auto& e : entries) {
    if (e.v) writePromExpVar(out, "", e.key, *e.v);
  }
}

http::HandlerPtr ExpvarDoHandler(DoFn doFn) {
  return http::HandlerFunc([doFn = std::move(doFn)](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/plain;version=0.0.4;charset=utf-8");
    // The text is complete before the first byte is sent, so no variable is evaluated while the
    // client is being written to.
    std::string out;
    WriteAll(out, doFn);
    (void)w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  });
}

Duration Uptime() {
  const Duration d = Since(startTime());
  // Rounds rather than cuts: 1.6 s reads as 2 s.
  const auto s = std::chrono::round<std::chrono::seconds>(d);
  return std::chrono::duration_cast<Duration>(s);
}

std::shared_ptr<metrics::Func> StaticStringVar(std::string s) {
  return metrics::NewFunc([s = std::move(s)] { return s; });
}

void Init() {
  static Once once;
  once.Do([] {
    // Captured as a number, so each scrape reports the same start.
    const int64_t start = startTime().Unix();
    metrics::Publish("process_start_unix_time", metrics::NewFunc([start] { return start; }));
    metrics::Publish("version", StaticStringVar(version::Long()));
    metrics::Publish("cxx_version", StaticStringVar(__VERSION__));
    // The "counter_" prefix declares a type, so the function has to return int64_t to pass the
    // 64-bit test in writePromExpVar. The same holds for "gauge_tasks" below.
    metrics::Publish("counter_uptime_sec", metrics::NewFunc([] {
                       return static_cast<int64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(Uptime()).count());
                     }));
    metrics::Publish("gauge_tasks", metrics::NewFunc([] {
                       return std::max<int64_t>(1, static_cast<int64_t>(LiveTaskCount()));
                     }));
    if (const int64_t bt = bootTime(); bt != 0) {
      metrics::Publish("node_boot_time_seconds", metrics::NewFunc([bt] { return bt; }));
    }
  });
}

}  // namespace hollin::varz
