// Policy items, summaries and snapshots: the immutable result of reading policy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.h"
#include "util/deephash/deephash.h"
#include "util/syspolicy/ptype/ptype.h"
#include "util/syspolicy/setting/setting.h"

namespace hollin::setting {

// A setting's value: unset, or one of the kinds below (monostate: set, but holding nothing).
class RawValue {
 public:
  using Kind = std::variant<std::monostate, bool, uint64_t, std::string, std::vector<std::string>,
                            ptype::PreferenceOption, ptype::Visibility, Duration>;

  RawValue() = default;
  template <class T>
  static RawValue Of(T v) {
    RawValue r;
    r.value_ = Kind(std::move(v));
    r.set_ = true;
    return r;
  }

  bool IsSet() const { return set_; }
  const Kind& Get() const { return value_; }
  template <class T>
  const T* As() const {
    return set_ ? std::get_if<T>(&value_) : nullptr;
  }

  std::string String() const;
  bool Equal(const RawValue& o) const { return set_ == o.set_ && (!set_ || value_ == o.value_); }

  bool empty() const { return !set_; }
  bool IsZero() const { return !set_; }
  Error MarshalJSON(std::string& out) const;
  // Decides by the first token; the value is unset after a failure.
  Error UnmarshalJSON(std::string_view raw);
  void Hash(deephash::Hasher& h) const;

 private:
  Kind value_;
  bool set_ = false;
};

class RawItem {
 public:
  RawItem() = default;
  const RawValue& Value() const { return value_; }
  Error GetError() const { return AsError(error_); }
  const ErrorTextRef& ErrorText() const { return error_; }
  const std::shared_ptr<const Origin>& GetOrigin() const { return origin_; }

  std::string String() const;
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);
  void Hash(deephash::Hasher& h) const;

 private:
  friend RawItem RawItemWith(RawValue, const Error&, std::shared_ptr<const Origin>);
  RawValue value_;
  ErrorTextRef error_;
  std::shared_ptr<const Origin> origin_;
};

// An item whose value is set to v (even when it holds nothing).
RawItem RawItemWith(RawValue v, const Error& err, std::shared_ptr<const Origin> origin);
template <class T>
RawItem RawItemWith(T v, const Error& err, std::shared_ptr<const Origin> origin) {
  return RawItemWith(RawValue::Of(std::move(v)), err, std::move(origin));
}

class Summary {
 public:
  const std::optional<PolicyScope>& Scope() const { return scope_; }
  const std::optional<setting::Origin>& Origin() const { return origin_; }
  bool IsEmpty() const { return !scope_ && !origin_; }
  std::string String() const;
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const Summary&) const = default;

  // Summary options.
  void apply(const PolicyScope& s) { scope_ = s; }
  void apply(const setting::Origin& o) {
    origin_ = o;
    if (!scope_) scope_ = o.GetScope();
  }
  void apply(const Summary& s) { *this = s; }

 private:
  std::optional<PolicyScope> scope_;
  std::optional<setting::Origin> origin_;
};

template <class... Opts>
Summary SummaryWith(const Opts&... opts) {
  Summary s;
  (s.apply(opts), ...);
  return s;
}

using ItemMap = std::map<Key, RawItem>;

class Snapshot;
using SnapshotRef = std::shared_ptr<const Snapshot>;

// Immutable once built; compared by item count and a deep-hash signature of the items.
class Snapshot {
 public:
  Snapshot() = default;
  Snapshot(std::shared_ptr<const ItemMap> items, Summary summary);

  size_t Len() const { return m_ ? m_->size() : 0; }
  std::vector<Key> Keys() const;
  const ItemMap* Items() const { return m_.get(); }
  const setting::Summary& GetSummary() const { return summary_; }
  const deephash::Sum& Signature() const { return sig_; }
  std::string String() const;
  Error MarshalJSON(std::string& out) const;
  Error UnmarshalJSON(std::string_view raw);

 private:
  friend SnapshotRef MergeSnapshots(const SnapshotRef&, const SnapshotRef&);
  std::shared_ptr<const ItemMap> m_;
  deephash::Sum sig_{};
  setting::Summary summary_;
};

template <class... Opts>
SnapshotRef NewSnapshot(const ItemMap* items, const Opts&... opts) {
  auto m = items != nullptr && !items->empty() ? std::make_shared<const ItemMap>(*items) : nullptr;
  return std::make_shared<const Snapshot>(std::move(m), SummaryWith(opts...));
}

// The value and error of key; "not configured" when the snapshot lacks it.
std::pair<RawValue, Error> GetErr(const Snapshot* s, const Key& k);
// A missing snapshot is one with no items and an empty summary.
bool EqualItems(const Snapshot* a, const Snapshot* b);
bool Equal(const Snapshot* a, const Snapshot* b);
std::string String(const Snapshot* s);
// The second snapshot's items win, unless the first's scope strictly contains the second's.
SnapshotRef MergeSnapshots(const SnapshotRef& a, const SnapshotRef& b);

}  // namespace hollin::setting
