#include "net/dnscache/message_cache.h"

namespace hollin::dnscache {

namespace {

// The question section of a one-question message, or empty when it does not parse.
std::string questionKey(std::span<const uint8_t> m) {
  if (m.size() < 12 || m[4] != 0 || m[5] != 1) return {};
  size_t i = 12;
  while (i < m.size() && m[i] != 0) {
    if (m[i] & 0xc0) return {};
    i += m[i] + 1;
  }
  i += 1 + 4;  // root label, type, class
  if (i > m.size()) return {};
  std::string k(reinterpret_cast<const char*>(m.data()) + 12, i - 12);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return k;
}

}  // namespace

const Error& ErrCacheMiss() {
  static const Error e = NewError("cache miss");
  return e;
}

Error MessageCache::AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response) {
  std::string k = questionKey(query);
  if (k.empty() || response.size() < 12) return NewError("dnscache: unparsable message");
  MutexLock l(mu_);
  entries_[k] = std::string(reinterpret_cast<const char*>(response.data()), response.size());
  return {};
}

Error MessageCache::ReplyFromCache(std::string& out, std::span<const uint8_t> query) {
  std::string k = questionKey(query);
  if (k.empty()) return ErrCacheMiss();
  MutexLock l(mu_);
  auto it = entries_.find(k);
  if (it == entries_.end()) return ErrCacheMiss();
  std::string r = it->second;
  r[0] = static_cast<char>(query[0]);
  r[1] = static_cast<char>(query[1]);
  out += r;
  return {};
}

void MessageCache::Flush() {
  MutexLock l(mu_);
  entries_.clear();
}

size_t MessageCache::Len() {
  MutexLock l(mu_);
  return entries_.size();
}

}  // namespace hollin::dnscache
