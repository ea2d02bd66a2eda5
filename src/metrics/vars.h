// Published variables: named values in one process-wide registry kept sorted by name, and the
// kinds of value the metric writers know (integer, float, function and map variables).
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/sync.h"

namespace hollin::metrics {

// A published value; String gives its JSON text.
class Var {
 public:
  virtual ~Var() = default;
  virtual std::string String() const = 0;
};

// A variable that writes itself as Prometheus text under a metric name.
class PrometheusWriter {
 public:
  virtual ~PrometheusWriter() = default;
  virtual void WritePrometheus(std::string& out, std::string_view name) const = 0;
};

// A 64-bit signed integer, updated atomically.
class Int final : public Var {
 public:
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  std::string String() const override { return std::to_string(Value()); }

 private:
  std::atomic<int64_t> v_{0};
};

// A 64-bit float, updated atomically.
class Float final : public Var {
 public:
  void Add(double d);
  void Set(double d) { bits_.store(std::bit_cast<uint64_t>(d), std::memory_order_relaxed); }
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }
  std::string String() const override;

 private:
  std::atomic<uint64_t> bits_{0};
};

// What a function variable computed, with the kind the exposition writer needs.
struct FuncValue {
  enum class Kind { Text, Signed, Unsigned, Float, Other };
  Kind kind = Kind::Other;
  int bits = 0;          // of an integer or float result
  std::string text;      // Text: the text itself; Other: its JSON text
  int64_t i = 0;         // Signed
  uint64_t u = 0;        // Unsigned
  double f = 0;          // Float
  std::string typeName;  // the result's type name, as %T prints it

  // The result's JSON text.
  std::string JSON() const;
};

template <class R>
FuncValue MakeFuncValue(const R& v) {
  FuncValue out;
  out.typeName = TypeName<R>();
  if constexpr (std::is_same_v<R, bool>) {
    out.text = v ? "true" : "false";
  } else if constexpr (std::is_integral_v<R> && std::is_signed_v<R>) {
    out.kind = FuncValue::Kind::Signed;
    out.bits = sizeof(R) * 8;
    out.i = v;
  } else if constexpr (std::is_integral_v<R>) {
    out.kind = FuncValue::Kind::Unsigned;
    out.bits = sizeof(R) * 8;
    out.u = v;
  } else if constexpr (std::is_floating_point_v<R>) {
    out.kind = FuncValue::Kind::Float;
    out.bits = sizeof(R) * 8;
    out.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const R&, std::string_view>) {
    out.kind = FuncValue::Kind::Text;
    out.text = std::string(std::string_view(v));
  } else {
    auto r = json::Marshal(v);
    out.text = r.ok() ? std::move(*r) : std::string("null");
  }
  return out;
}

// A value computed on every read.
class Func final : public Var {
 public:
  explicit Func(std::function<FuncValue()> fn) : fn_(std::move(fn)) {}
  FuncValue Value() const { return fn_(); }
  std::string String() const override { return Value().JSON(); }

 private:
  std::function<FuncValue()> fn_;
};

// A function variable over any value with a JSON form.
template <class F>
std::shared_ptr<Func> NewFunc(F fn) {
  return std::make_shared<Func>([fn = std::move(fn)] { return MakeFuncValue(fn()); });
}

// An ordered map from key text to variable.
class Map final : public Var {
 public:
  std::shared_ptr<Var> Get(std::string_view key) const;
  void Set(std::string_view key, std::shared_ptr<Var> v);
  // Adds n to the key's integer variable, making it on first use. Aborts when the key holds a
  // variable of another kind.
  void Add(std::string_view key, int64_t n);
  void AddFloat(std::string_view key, double d);
  // Calls fn for each entry in key order, without the map's lock.
  void Do(const std::function<void(const std::string& key, const std::shared_ptr<Var>& v)>& fn) const;
  // {"a": 1, "b": 2}
  std::string String() const override;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Var>, std::less<>> m_ HOLLIN_GUARDED_BY(mu_);
};

// The float text of metric values: the shortest form that reads back the same, in scientific
// notation from 1e+06 and below 1e-04; "+Inf", "-Inf", "NaN".
std::string FormatFloat(double d);
void AppendFloat(std::string& out, double d);

// ---- the process-wide registry ----

// Publishes v under name; aborts on a name published before.
void Publish(std::string name, std::shared_ptr<Var> v);
// The variable published under name, or none.
std::shared_ptr<Var> Get(std::string_view name);
// Calls fn for each published variable in name order, without the registry's lock.
void Do(const std::function<void(const std::string& name, const std::shared_ptr<Var>& v)>& fn);

}  // namespace hollin::metrics
