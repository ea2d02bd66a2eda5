/*
 * Gives policy values, items and snapshots their text, JSON and hash forms. A raw value is wrapped
 * with its error text and origin, items sit in a sorted map, and the snapshot constructor hashes
 * that map once. Comparisons then need only the item count, the signature and the summary. Merging
 * builds a new snapshot or hands back one of its inputs, so snapshots already shared between
 * holders stay as they are.
 */
#include "util/syspolicy/setting/snapshot.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/strconv.h"

namespace hollin::setting {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The signature walks the sorted map, so equal item maps hash alike.
struct ItemsView {
  const ItemMap* m;
  void Hash(deephash::Hasher& h) const {
    h.HashUint64(m != nullptr ? m->size() : 0);
    if (m == nullptr) return;
    for (const auto& [k, item] : *m) {
      h.HashString(k.String());
      item.Hash(h);
    }
  }
};

deephash::Sum Sign(const ItemMap* m) {
  ItemsView v{m};
  return deephash::Hash(&v);
}

void HashScope(deephash::Hasher& h, const PolicyScope& s) {
  h.HashUint8(static_cast<uint8_t>(s.Kind()));
  h.HashString(s.UserID());
  h.HashString(s.ProfileID());
}

// The wire forms.
struct rawItemJSON {
  RawValue Value;
  std::optional<std::string> Error;
  std::optional<setting::Origin> Origin;
  HOLLIN_RECORD(rawItemJSON, "setting.rawItemJSON", HOLLIN_FIELD(Value, json::OmitEmpty),
                HOLLIN_FIELD(Error, json::OmitEmpty), HOLLIN_FIELD(Origin, json::OmitEmpty))
};

struct summaryJSON {
  std::optional<PolicyScope> Scope;
  std::optional<setting::Origin> Origin;
  HOLLIN_RECORD(summaryJSON, "setting.summary", HOLLIN_FIELD(Scope, json::OmitEmpty),
                HOLLIN_FIELD(Origin, json::OmitEmpty))
};

struct snapshotJSON {
  std::optional<setting::Summary> Summary;
  std::map<std::string, RawItem> Settings;
  HOLLIN_RECORD(snapshotJSON, "setting.snapshotJSON", HOLLIN_FIELD(Summary, json::OmitEmpty),
                HOLLIN_FIELD(Settings, json::OmitEmpty))
};

}  // namespace

std::string RawValue::String() const {
  if (!set_) return "(empty[setting.RawValue])";
  return Sprintf("%v", value_);
}

Error RawValue::MarshalJSON(std::string& out) const {
  if (!set_) {
    out += "null";
    return {};
  }
  return std::visit(
      [&](const auto& v) -> Error {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
          return {};
        } else if constexpr (std::is_same_v<T, Duration>) {
          // A duration goes out as quoted text, so UnmarshalJSON, which sees only the quote, reads
          // it back as a string.
          AppendQuote(out, FormatDuration(v));
          return {};
        } else {
          return json::AppendMarshal(out, v);
        }
      },
      value_);
}

Error RawValue::UnmarshalJSON(std::string_view raw) {
  *this = RawValue();
  // Trimming comes first because the switch looks at s[0] and "null" is compared whole: " 42 "
  // becomes "42", reaches the default branch and is stored as uint64_t 42.
  std::string_view s = TrimSpace(raw);
  if (s.empty()) return NewError("unexpected end of JSON input");
  RawValue r;
  Error err;
  switch (s[0]) {
    case '"': {
      auto v = json::Unmarshal<std::string>(s);
      if (!v.ok()) return v.err();
      r = Of(std::move(*v));
      break;
    }
    case 't':
    case 'f': {
      auto v = json::Unmarshal<bool>(s);
      if (!v.ok()) return v.err();
      r = Of(*v);
      break;
    }
    case '[': {
      auto v = json::Unmarshal<std::vector<std::string>>(s);
      if (!v.ok()) return v.err();
      r = Of(std::move(*v));
      break;
    }
    case 'n':
      if (s != "null") return json::Unmarshal<json::Value>(s).err();
      r = Of(std::vector<std::string>{});
      break;
    case '{':
      return NewError("unexpected token: {");
    default: {
      auto v = json::Unmarshal<uint64_t>(s);
      if (!v.ok()) return v.err();
      r = Of(*v);
    }
  }
  *this = std::move(r);
  return {};
}

void RawValue::Hash(deephash::Hasher& h) const {
  h.HashUint8(set_ ? 1 : 0);
  if (!set_) return;
  // The kind's index keeps equal payloads apart: true is hashed under index 1, the number 1 under
  // index 2. Reordering Kind therefore changes the signatures.
  h.HashUint8(static_cast<uint8_t>(value_.index()));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ptype::PreferenceOption> || std::is_same_v<T, ptype::Visibility>) {
          h.HashUint8(v.value());
        } else if constexpr (std::is_same_v<T, Duration>) {
          h.HashUint64(static_cast<uint64_t>(v.count()));
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          h.HashValue(v);
        }
      },
      value_);
}

RawItem RawItemWith(RawValue v, const Error& err, std::shared_ptr<const Origin> origin) {
  RawItem item;
  // An unset value becomes a set one holding nothing, so an item whose read failed still counts as
  // set.
  if (!v.IsSet()) v = RawValue::Of(std::monostate{});
  item.value_ = std::move(v);
  item.error_ = MaybeErrorText(err);
  item.origin_ = std::move(origin);
  return item;
}

std::string RawItem::String() const {
  std::string suffix;
  if (origin_) suffix = " - {" + origin_->String() + "}";
  if (error_) return "Error{" + Quote(error_->Text()) + "}" + suffix;
  return value_.String() + suffix;
}

Error RawItem::MarshalJSON(std::string& out) const {
  rawItemJSON j;
  j.Value = value_;
  if (error_) j.Error = error_->Text();
  if (origin_) j.Origin = *origin_;
  return json::AppendMarshal(out, j);
}

Error RawItem::UnmarshalJSON(std::string_view raw) {
  rawItemJSON j;
  if (Error e = json::Unmarshal(raw, j)) return e;
  value_ = std::move(j.Value);
  // The word class is needed here: inside RawItem the plain name ErrorText finds the member
  // function, not the type.
  error_ = j.Error ? std::make_shared<const class ErrorText>(*j.Error) : nullptr;
  origin_ = j.Origin ? std::make_shared<const Origin>(*j.Origin) : nullptr;
  return {};
}

void RawItem::Hash(deephash::Hasher& h) const {
  value_.Hash(h);
  // The presence byte separates an item without an error from one whose error text is empty.
  h.HashUint8(error_ ? 1 : 0);
  if (error_) h.HashString(error_->Text());
  h.HashUint8(origin_ ? 1 : 0);
  if (origin_) {
    h.HashString(origin_->Name());
    HashScope(h, origin_->GetScope());
  }
}

std::string Summary::String() const {
  if (IsEmpty()) return "{Empty}";
  if (origin_) return origin_->String();
  return scope_->String();
}

Error Summary::MarshalJSON(std::string& out) const {
  summaryJSON j{scope_, origin_};
  return json::AppendMarshal(out, j);
}

Error Summary::UnmarshalJSON(std::string_view raw) {
  summaryJSON j;
  if (Error e = json::Unmarshal(raw, j)) return e;
  // Both fields are taken as they were written; unlike apply, this does not fill a missing scope
  // from the origin.
  scope_ = std::move(j.Scope);
  origin_ = std::move(j.Origin);
  return {};
}

// An empty map is stored as null, so a non-null m_ has at least one item. sig_ is computed from m_
// and relies on m_ being declared before it. The caller must not change the map afterwards, since
// the signature is not computed again.
Snapshot::Snapshot(std::shared_ptr<const ItemMap> items, setting::Summary summary)
    : m_(items && !items->empty() ? std::move(items) : nullptr), sig_(Sign(m_.get())), summary_(std::move(summary)) {}

std::vector<Key> Snapshot::Keys() const {
  std::vector<Key> keys;
  if (m_) {
    keys.reserve(m_->size());
    for (const auto& [k, v] : *m_) keys.push_back(k);
  }
  return keys;
}

std::string Snapshot::String() const {
  std::string out;
  if (Len() == 0 && summary_.IsEmpty()) return "{Empty}";
  if (!summary_.IsEmpty()) {
    out += "{";
    if (Len() == 0) out += "Empty, ";
    out += summary_.String() + "}";
  }
  if (m_) {
    for (const auto& [k, item] : *m_) {
      if (!out.empty()) out += "\n";
      out += k.String() + " = " + item.String();
    }
  }
  return out;
}

Error Snapshot::MarshalJSON(std::string& out) const {
  snapshotJSON j;
  if (!summary_.IsEmpty()) j.Summary = summary_;
  if (m_) {
    for (const auto& [k, item] : *m_) j.Settings.emplace(k.String(), item);
  }
  return json::AppendMarshal(out, j);
}

Error Snapshot::UnmarshalJSON(std::string_view raw) {
  snapshotJSON j;
  if (Error e = json::Unmarshal(raw, j)) return e;
  std::shared_ptr<ItemMap> m;
  // Going through the constructor below recomputes the signature, which replacing m_ alone would
  // leave stale.
  if (!j.Settings.empty()) {
    m = std::make_shared<ItemMap>();
    for (auto& [k, item] : j.Settings) m->emplace(Key(k), std::move(item));
  }
  *this = Snapshot(std::move(m), j.Summary.value_or(setting::Summary()));
  return {};
}

std::pair<RawValue, Error> GetErr(const Snapshot* s, const Key& k) {
  if (s != nullptr && s->Items() != nullptr) {
    if (auto it = s->Items()->find(k); it != s->Items()->end()) {
      return {it->second.Value(), it->second.GetError()};
    }
  }
  return {RawValue(), ErrNotConfigured()};
}

bool EqualItems(const Snapshot* a, const Snapshot* b) {
  size_t na = a != nullptr ? a->Len() : 0, nb = b != nullptr ? b->Len() : 0;
  if (na != nb) return false;
  // Signatures are skipped at a count of 0: a default-built snapshot has a sum that was never
  // computed, while the constructor hashes a size of 0, so two empty ones could differ.
  return na == 0 || a->Signature() == b->Signature();
}

bool Equal(const Snapshot* a, const Snapshot* b) {
  if (a == b) return true;
  if (!EqualItems(a, b)) return false;
  static const Summary kEmpty;
  const Summary& sa = a != nullptr ? a->GetSummary() : kEmpty;
  const Summary& sb = b != nullptr ? b->GetSummary() : kEmpty;
  return sa == sb;
}

std::string String(const Snapshot* s) { return s != nullptr ? s->String() : "{Empty}"; }

SnapshotRef MergeSnapshots(const SnapshotRef& first, const SnapshotRef& second) {
  SnapshotRef a = first, b = second;
  auto scopeOf = [](const SnapshotRef& s) -> std::optional<PolicyScope> {
    return s ? s->GetSummary().Scope() : std::nullopt;
  };
  // After this step b is the side whose items win. If the first scope strictly contains the
  // second, the first becomes b; equal or missing scopes keep the argument order, so the second
  // wins.
  if (auto sa = scopeOf(a), sb = scopeOf(b); sa && sb && sa->StrictlyContains(*sb)) std::swap(a, b);
  // With nothing to override, a is returned as it is, with its own summary, and may be null.
  if (!b || b->Len() == 0) return a;
  Summary summary;
  // Only a's scope is carried over, not its origin, as the merged items may come from more than
  // one origin.
  if (auto sa = scopeOf(a)) summary.apply(*sa);
  auto out = std::make_shared<Snapshot>();
  if (!a || a->Len() == 0) {
    // This apply takes the scope from the origin only if a gave none.
    if (auto& o = b->GetSummary().Origin()) summary.apply(*o);
    // The map is shared and its signature copied, so nothing is hashed again.
    out->m_ = b->m_;
    out->sig_ = b->sig_;
    out->summary_ = std::move(summary);
    return out;
  }
  // The map is copied because a's snapshot still uses it. With a = {X: 1, Y: 2} and b = {Y: 3} the
  // result is {X: 1, Y: 3}, signed by the constructor.
  auto m = std::make_shared<ItemMap>(*a->m_);
  for (const auto& [k, item] : *b->m_) m->insert_or_assign(k, item);
  return std::make_shared<const Snapshot>(std::move(m), std::move(summary));
}

}  // namespace hollin::setting
