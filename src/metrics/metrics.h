// Metric containers that carry labels, written as Prometheus text.
//
//   struct DropLabels {
//     std::string Reason;
//     HOLLIN_RECORD(DropLabels, "usermetric.DropLabels", HOLLIN_FIELD(Reason))
//   };
//   metrics::MultiLabelMap<DropLabels> drops("counter", "packets dropped");
//   drops.Add({"acl"}, 1);
//   drops.WritePrometheus(out, "corvaned_inbound_dropped_packets_total");
//
// A label record's fields are truth values, integers or texts; each is a label named after the
// field in lower case, or as given with metrics::Label("name") in its HOLLIN_FIELD. Another kind of
// field is refused at compile time.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "metrics/vars.h"

namespace hollin::metrics {

// The Prometheus label name of a label record's field.
constexpr PromLabel Label(std::string_view name) { return PromLabel(name); }

namespace detail {

template <class M>
concept TextLabel = std::is_convertible_v<const M&, std::string_view>;

template <class M>
constexpr bool LabelKind() {
  return std::is_same_v<M, bool> || std::is_integral_v<M> || TextLabel<M>;
}

template <class M>
void AppendLabelValue(std::string& out, const M& v) {
  if constexpr (std::is_same_v<M, bool>) {
    out += v ? "\"true\"" : "\"false\"";
  } else if constexpr (std::is_integral_v<M>) {
    out += '"';
    out += std::to_string(v);
    out += '"';
  } else {
    AppendQuote(out, std::string_view(v));
  }
}

// Field-wise hash and equality, so any label record keys a hash map.
template <class T>
struct KeyHash {
  size_t operator()(const T& k) const {
    size_t h = 0;
    ForEachField(k, [&](const auto&, const auto& v) {
      using M = std::remove_cvref_t<decltype(v)>;
      size_t x;
      if constexpr (TextLabel<M>) {
        x = std::hash<std::string_view>()(std::string_view(v));
      } else {
        x = std::hash<M>()(v);
      }
      h ^= x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    });
    return h;
  }
};

template <class T>
struct KeyEq {
  bool operator()(const T& a, const T& b) const {
    bool eq = true;
    ApplyFields(
        [&](const auto&... f) {
          ((eq = eq && [&] {
              using M = std::remove_cvref_t<decltype(f.get(a))>;
              if constexpr (TextLabel<M>) {
                return std::string_view(f.get(a)) == std::string_view(f.get(b));
              } else {
                return f.get(a) == f.get(b);
              }
            }()),
           ...);
        },
        T::hollinFields());
    return eq;
  }
};

// Writes one sample value: integers and floats read atomically, anything else as its text.
void AppendValue(std::string& out, const Var& v);

}  // namespace detail

// The rendered labels of a record: {reason="acl",port="53"}.
template <class T>
std::string LabelString(const T& key) {
  static_assert(Record<T>, "MultiLabelMap must use keys of type struct; got %v");
  std::string out = "{";
  bool first = true;
  ForEachField(key, [&](const auto& f, const auto& v) {
    using M = std::remove_cvref_t<decltype(v)>;
    static_assert(detail::LabelKind<M>(), "MultiLabelMap key field %q has unsupported type %v");
    if (!first) out += ',';
    first = false;
    if (!f.prom.empty()) {
      out += f.prom;
    } else {
      for (char c : f.name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out += '=';
    detail::AppendLabelValue(out, v);
  });
  out += '}';
  return out;
}

// A map from a label record to a metric value that writes itself as Prometheus text. Lookups and
// value updates take no lock; only a key's first insertion does.
template <class T>
class MultiLabelMap final : public Var, public PrometheusWriter {
  static_assert(Record<T>, "MultiLabelMap must use keys of type struct; got %v");

 public:
  MultiLabelMap() = default;
  MultiLabelMap(std::string type, std::string help) : Type(std::move(type)), Help(std::move(help)) {}

  std::string Type;  // the TYPE line's type; empty: no TYPE line
  std::string Help;  // the HELP line's text; empty: no HELP line

  std::shared_ptr<Var> Get(const T& key) const {
    auto m = m_.Read();
    auto it = m->find(key);
    return it == m->end() ? nullptr : it->second.var;
  }
  // Binds key to v, replacing an earlier binding.
  void Set(const T& key, std::shared_ptr<Var> v) {
    WriterLock l(mu_);
    addKeyLocked(key, std::move(v));
  }
  // Adds n to the key's integer variable, making it at 0 on first use; nothing when the key is
  // bound to another kind of variable.
  void Add(const T& key, int64_t n) {
    Int* i = nullptr;
    {
      auto m = m_.Read();
      auto it = m->find(key);
      if (it != m->end()) {
        i = it->second.asInt;
        if (i == nullptr) return;
      }
    }
    if (i == nullptr) i = getOrFillInt(key);
    if (i != nullptr) i->Add(n);
  }

  void WritePrometheus(std::string& out, std::string_view name) const override {
    if (!Type.empty()) {
      out += "# TYPE ";
      out += name;
      out += ' ';
      out += Type;
      out += '\n';
    }
    if (!Help.empty()) {
      out += "# HELP ";
      out += name;
      out += ' ';
      out += Help;
      out += '\n';
    }
    ReaderLock l(mu_);
    for (const auto& e : sorted_) {
      out += name;
      out += e.labels;
      out += ' ';
      detail::AppendValue(out, *e.val);
      out += '\n';
    }
  }

  std::string String() const override { return "\"MultiLabelMap\""; }

 private:
  struct Entry {
    std::shared_ptr<Var> var;
    Int* asInt;
  };
  using Table = std::unordered_map<T, Entry, detail::KeyHash<T>, detail::KeyEq<T>>;
  struct Sorted {
    T key;
    std::string labels;
    std::shared_ptr<Var> val;
  };

  Int* getOrFillInt(const T& key) {
    WriterLock l(mu_);
    {
      auto m = m_.Read();
      auto it = m->find(key);
      if (it != m->end()) return it->second.asInt;
    }
    auto v = std::make_shared<Int>();
    Int* raw = v.get();
    addKeyLocked(key, std::move(v));
    return raw;
  }

  void addKeyLocked(const T& key, std::shared_ptr<Var> v) HOLLIN_REQUIRES(mu_) {
    std::string labels = LabelString(key);
    auto pos = std::lower_bound(sorted_.begin(), sorted_.end(), labels,
                                [](const Sorted& e, const std::string& l) { return e.labels < l; });
    if (pos != sorted_.end() && detail::KeyEq<T>()(pos->key, key)) {
      pos->val = v;
    } else {
      sorted_.insert(pos, Sorted{key, std::move(labels), v});
    }
    auto next = std::make_shared<Table>(*m_.Read());
    Int* asInt = dynamic_cast<Int*>(v.get());
    next->insert_or_assign(key, Entry{std::move(v), asInt});
    m_.Store(std::move(next));
  }

  mutable RWMutex mu_;
  std::vector<Sorted> sorted_ HOLLIN_GUARDED_BY(mu_);
  AtomicCell<Table> m_{std::make_shared<const Table>()};
};

// A published map of integer counters under one label name.
class LabelMap final : public Var {
 public:
  explicit LabelMap(std::string label) : Label(std::move(label)) {}
  const std::string Label;
  // Adds n to the key's counter, making it on first use; aborts when the key holds a variable that
  // cannot add integers.
  void Add(std::string_view key, int64_t n) { map_.Add(key, n); }
  const Map& map() const { return map_; }
  std::string String() const override { return map_.String(); }

 private:
  Map map_;
};

// Makes a LabelMap and publishes it under name.
std::shared_ptr<LabelMap> NewLabelMap(std::string name, std::string label);

// Counts of observations at or below each bound, with their sum.
class Histogram final : public Var {
 public:
  explicit Histogram(std::vector<double> buckets);
  void Observe(double v);
  void PromExport(std::string& out, std::string_view name) const;
  std::string String() const override;

 private:
  std::vector<double> buckets_;
  std::vector<std::string> bucketStrings_;
  std::vector<std::unique_ptr<Int>> bucketVars_;
  Float sum_;
  Int count_;
};

}  // namespace hollin::metrics
