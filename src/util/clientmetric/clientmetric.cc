#include "util/clientmetric/clientmetric.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/clock.h"
#include "base/fmt.h"

namespace hollin::clientmetric {

namespace {

constexpr Duration kMinDeltaInterval = std::chrono::seconds(15);
constexpr Duration kRenameInterval = std::chrono::hours(4);
constexpr size_t kSlabCells = 256;

// -1 when the name is legal, else the index of its first illegal byte (-1 too for the empty name,
// told apart by the caller).
int64_t IllegalIndex(std::string_view name) {
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return static_cast<int64_t>(i);
  }
  return -1;
}

Error CheckName(std::string_view name) {
  int64_t idx = IllegalIndex(name);
  if (name.empty() || idx >= 0) return Errorf("illegal metric name %q (index %v)", name, idx);
  return {};
}

}  // namespace

struct Registry {
  struct ScanEntry {
    Metric* m;
    int64_t lastLogged = 0;
  };

  Mutex mu;
  std::map<std::string, Metric*, std::less<>> byName HOLLIN_GUARDED_BY(mu);
  bool sortedDirty HOLLIN_GUARDED_BY(mu) = false;
  std::vector<Metric*> sorted HOLLIN_GUARDED_BY(mu);
  std::vector<ScanEntry> scan HOLLIN_GUARDED_BY(mu);
  std::atomic<int64_t>* slab HOLLIN_GUARDED_BY(mu) = nullptr;
  size_t slabLeft HOLLIN_GUARDED_BY(mu) = 0;
  Time lastDelta HOLLIN_GUARDED_BY(mu);
  int lastWireID HOLLIN_GUARDED_BY(mu) = 0;
  std::string encBuf HOLLIN_GUARDED_BY(mu);

  // Enters m; the fault, if any, as an error.
  Error PublishLocked(Metric* m) HOLLIN_REQUIRES(mu) {
    if (m->name_.empty()) return NewError("unnamed Metric");
    if (byName.count(m->name_) != 0) return NewError("duplicate metric " + m->name_);
    byName.emplace(m->name_, m);
    sortedDirty = true;
    if (!m->f_) {
      if (slabLeft == 0) {
        // Slabs are never freed: metrics live for the process.
        slab = new std::atomic<int64_t>[kSlabCells]();
        slabLeft = kSlabCells;
      }
      std::atomic<int64_t>* cell = slab++;
      slabLeft--;
      cell->store(m->own_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      m->v_ = cell;
    }
    scan.push_back(ScanEntry{m});
    return {};
  }
};

namespace {
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}
}  // namespace

void Metric::FailFunc(std::string_view op) { Fatal(Sprintf("%s() called on metric with value function", op)); }

int64_t Metric::Value() const {
  if (f_) return f_();
  return v_->load(std::memory_order_relaxed);
}

void Metric::Publish() {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  if (Error err = r.PublishLocked(this)) Fatal(err.Message());
}

Metric* NewUnpublished(std::string_view name, Type typ) {
  if (Error err = CheckName(name)) Fatal(err.Message());
  auto* m = new Metric(std::string(name), typ);
  m->v_ = &m->own_;
  return m;
}

Metric* NewCounter(std::string_view name) {
  Metric* m = NewUnpublished(name, TypeCounter);
  m->Publish();
  return m;
}

Metric* NewGauge(std::string_view name) {
  Metric* m = NewUnpublished(name, TypeGauge);
  m->Publish();
  return m;
}

Metric* NewCounterFunc(std::string_view name, std::function<int64_t()> f) {
  if (Error err = CheckName(name)) Fatal(err.Message());
  auto* m = new Metric(std::string(name), TypeCounter);
  m->f_ = std::move(f);
  m->Publish();
  return m;
}

namespace {
Result<Metric*> NewChecked(std::string_view name, Type typ) {
  if (Error err = CheckName(name)) return err;
  auto m = std::unique_ptr<Metric>(NewUnpublished(name, typ));
  Registry& r = Reg();
  MutexLock lk(r.mu);
  if (Error err = r.PublishLocked(m.get())) return err;
  return m.release();
}
}  // namespace

Result<Metric*> NewCounterChecked(std::string_view name) { return NewChecked(name, TypeCounter); }
Result<Metric*> NewGaugeChecked(std::string_view name) { return NewChecked(name, TypeGauge); }

const std::vector<Metric*>& Metrics() {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  if (r.sortedDirty) {
    // byName is ordered by bytes already.
    r.sorted.clear();
    r.sorted.reserve(r.byName.size());
    for (auto& [_, m] : r.byName) r.sorted.push_back(m);
    r.sortedDirty = false;
  }
  return r.sorted;
}

bool HasPublished(std::string_view name) {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  return r.byName.find(name) != r.byName.end();
}

void AggregateCounter::Register(std::atomic<int64_t>* c) {
  WriterLock lk(mu_);
  if (std::find(counters_.begin(), counters_.end(), c) != counters_.end()) return;
  c->store(0, std::memory_order_relaxed);
  counters_.push_back(c);
}

void AggregateCounter::Unregister(std::atomic<int64_t>* c) {
  WriterLock lk(mu_);
  auto it = std::find(counters_.begin(), counters_.end(), c);
  if (it == counters_.end()) return;
  retired_ += c->load(std::memory_order_relaxed);
  counters_.erase(it);
}

void AggregateCounter::UnregisterAll() {
  WriterLock lk(mu_);
  counters_.clear();
  retired_ = 0;
}

int64_t AggregateCounter::Value() const {
  ReaderLock lk(mu_);
  int64_t sum = retired_;
  for (auto* c : counters_) sum += c->load(std::memory_order_relaxed);
  return sum;
}

AggregateCounter* NewAggregateCounter(std::string_view name) {
  auto* a = new AggregateCounter;
  NewCounterFunc(name, [a] { return a->Value(); });
  return a;
}

void AppendPrometheusExpositionFormat(std::string& out) {
  for (Metric* m : Metrics()) {
    AppendSprintf(out, m->type() == TypeGauge ? "# TYPE %s gauge\n" : "# TYPE %s counter\n", m->Name());
    AppendSprintf(out, "%s %v\n", m->Name(), m->Value());
  }
}

Error WritePrometheusExpositionFormat(net::Writer& w) {
  std::string out;
  AppendPrometheusExpositionFormat(out);
  return net::WriteString(w, out);
}

void AppendHexVarint(std::string& out, int64_t x) {
  static constexpr char kHex[] = "0123456789abcdef";
  uint64_t u = static_cast<uint64_t>(x) << 1;
  if (x < 0) u = ~u;
  do {
    uint8_t b = u & 0x7f;
    u >>= 7;
    if (u != 0) b |= 0x80;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  } while (u != 0);
}

std::string EncodeLogVellMetricsDelta() {
  Registry& r = Reg();
  MutexLock lk(r.mu);
  Time now = DefaultClock().Now();
  if (!r.lastDelta.IsZero() && now.Sub(r.lastDelta) < kMinDeltaInterval) return {};
  r.lastDelta = now;
  std::string& buf = r.encBuf;
  buf.clear();
  for (auto& e : r.scan) {
    Metric* m = e.m;
    int64_t v = m->Value();
    if (v == e.lastLogged) continue;
    int64_t prev = e.lastLogged;
    e.lastLogged = v;
    if (m->wireID_ == 0) m->wireID_ = ++r.lastWireID;
    if (m->lastNamed_.IsZero() || now.Sub(m->lastNamed_) > kRenameInterval) {
      bool gauge = m->type() == TypeGauge;
      buf.push_back('N');
      AppendHexVarint(buf, static_cast<int64_t>(m->Name().size() + (gauge ? 6 : 0)));
      if (gauge) buf += "gauge_";
      buf += m->Name();
      buf.push_back('S');
      AppendHexVarint(buf, m->wireID_);
      AppendHexVarint(buf, v);
      m->lastNamed_ = now;
    } else {
      buf.push_back('I');
      AppendHexVarint(buf, m->wireID_);
      AppendHexVarint(buf, static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(prev)));
    }
  }
  return buf;
}

}  // namespace hollin::clientmetric
