#include "net/dnscache/messagecache.h"

#include <optional>

#include "base/clock.h"
#include "base/dnsmessage/dnsmessage.h"
#include "base/fmt.h"

namespace hollin::dnscache {

namespace dm = dnsmessage;

namespace {

constexpr size_t defaultCacheSize = 500;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
  return out;
}

struct queryKey {
  MessageCache::msgQ q;
  uint16_t id = 0;
};

// The key of a cacheable query: a standard query, not truncated, exactly one question of class
// IN, no answers or authority records (additional records, like EDNS, are fine).
std::optional<queryKey> getDNSQueryCacheKey(std::span<const uint8_t> msg) {
  dm::Parser p;
  auto h = p.Start(msg);
  if (!h.ok() || h->OpCode != 0 || h->Response || h->Truncated) return std::nullopt;
  if (p.Counts(dm::Section::Questions) != 1 || p.Counts(dm::Section::Answers) != 0 ||
      p.Counts(dm::Section::Authorities) != 0)
    return std::nullopt;
  auto q = p.Question();
  if (!q.ok() || q->Class != dm::ClassINET) return std::nullopt;
  return queryKey{{lower(q->Name.view()), q->Type}, h->ID};
}

}  // namespace

const Error& ErrCacheMiss() {
  static const Error& e = *new Error(NewError("cache miss"));
  return e;
}
const Error& ErrNotCacheable() {
  static const Error& e = *new Error(NewError("question not cacheable"));
  return e;
}

Time MessageCache::now() const { return Clock ? Clock() : DefaultClock().Now(); }

Error MessageCache::AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response) {
  auto key = getDNSQueryCacheKey(query);
  if (!key) return ErrNotCacheable();
  const Time t = now();
  dm::Parser p;
  auto h = p.Start(response);
  if (!h.ok()) return Errorf("reading header in response: %w", h.err());
  if (h->ID != key->id) return NewError("response ID doesn't match query ID");
  // Only a full, successful answer is worth replaying.
  if (h->RCode != dm::RCodeSuccess || h->Truncated) return NewError("response not cacheable");
  auto q = p.Question();
  if (!q.ok()) return Errorf("reading 1st question in response: %w", q.err());
  auto q2 = p.Question();
  if (q2.ok()) return NewError("unexpected 2nd question in response");
  if (!Is(q2.err(), dm::ErrSectionDone())) return Errorf("after reading 1st question in response: %w", q2.err());
  if (std::string n = lower(q->Name.view()); n != key->q.Name)
    return Errorf("response question name %q != question name %q", n, key->q.Name);

  msgCacheValue v;
  bool haveExpiry = false;
  for (;;) {
    auto rh = p.AnswerHeader();
    if (!rh.ok()) {
      if (Is(rh.err(), dm::ErrSectionDone())) break;
      return Errorf("reading answer: %w", rh.err());
    }
    if (rh->Class != dm::ClassINET) continue;
    msgResource r{std::string(rh->Name.view()), rh->Type, {}};
    if (Error e = p.AppendExpandedResource(r.Data)) return Errorf("reading resource: %w", e);
    Time exp = t.Add(std::chrono::seconds(rh->TTL));
    if (!haveExpiry || exp.Before(v.Expires)) v.Expires = exp;
    haveExpiry = true;
    v.Answers.push_back(std::move(r));
  }

  MutexLock l(mu_);
  if (auto it = cache_.find(key->q); it != cache_.end()) {
    lru_.erase(it->second);
    cache_.erase(it);
  }
  lru_.emplace_front(key->q, std::move(v));
  cache_[key->q] = lru_.begin();
  const size_t max = cacheSizeSet_ ? cacheSizeSet_ : defaultCacheSize;
  while (lru_.size() > max) {
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return {};
}

Error MessageCache::ReplyFromCache(std::string& out, std::span<const uint8_t> query) {
  auto key = getDNSQueryCacheKey(query);
  if (!key) return ErrCacheMiss();
  const Time t = now();
  msgCacheValue v;
  {
    MutexLock l(mu_);
    auto it = cache_.find(key->q);
    if (it == cache_.end()) return ErrCacheMiss();
    if (t.After(it->second->second.Expires)) {
      lru_.erase(it->second);
      cache_.erase(it);
      return ErrCacheMiss();
    }
    lru_.splice(lru_.begin(), lru_, it->second);
    v = it->second->second;
  }
  const int64_t left = std::chrono::duration_cast<std::chrono::seconds>(v.Expires.Sub(t)).count();
  const uint32_t ttl = uint32_t(left < 0 ? 0 : left);
  std::vector<uint8_t> b;
  dm::Builder bl(b, dm::Header{.ID = key->id, .Response = true});
  auto name = dm::Name::FromString(key->q.Name);
  if (!name.ok() || bl.StartQuestions() || bl.Question({*name, key->q.Type, dm::ClassINET}) || bl.StartAnswers())
    return ErrCacheMiss();
  for (const auto& a : v.Answers) {
    auto n = dm::Name::FromString(a.Name);
    if (!n.ok()) return ErrCacheMiss();
    dm::ResourceHeader rh;
    rh.Name = *n;
    rh.Type = a.Type;
    rh.TTL = ttl;
    if (bl.UnknownResource(rh, a.Data)) return ErrCacheMiss();
  }
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  return {};
}

void MessageCache::Flush() {
  MutexLock l(mu_);
  cache_.clear();
  lru_.clear();
}

size_t MessageCache::Len() {
  MutexLock l(mu_);
  return lru_.size();
}

}  // namespace hollin::dnscache
