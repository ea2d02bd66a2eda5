// A cache of DNS replies keyed by the question, for exchanges (DNS over HTTPS to an exit node)
// whose answers are worth keeping: entries live until their shortest TTL ends, at most 500 of
// them, least recently used first out.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "base/time.h"

namespace hollin::dnscache {

class MessageCache {
 public:
  // The current time; unset means the process clock.
  std::function<Time()> Clock;

  // Stores response's answers under query's question. Only successful, untruncated replies are
  // kept; an earlier entry stays when a reply is refused.
  Error AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response);
  // Appends to out, in one piece, a reply to query from the cache (with the query's ID and the
  // remaining TTL), or returns ErrCacheMiss().
  Error ReplyFromCache(std::string& out, std::span<const uint8_t> query);
  void Flush();
  size_t Len();

  // The bound on entries; 0 means 500.
  void SetMaxSizeForTest(size_t n) {
    MutexLock l(mu_);
    cacheSizeSet_ = n;
  }

  struct msgQ {
    std::string Name;  // lower-cased ASCII letters, trailing dot
    uint16_t Type = 0;
    bool operator==(const msgQ&) const = default;
  };

 private:
  struct msgResource {
    std::string Name;
    uint16_t Type = 0;
    std::vector<uint8_t> Data;  // names inside written without compression
  };
  struct msgCacheValue {
    Time Expires;
    std::vector<msgResource> Answers;
  };
  struct keyHash {
    size_t operator()(const msgQ& q) const { return std::hash<std::string>()(q.Name) ^ q.Type; }
  };
  using entry = std::pair<msgQ, msgCacheValue>;
  Time now() const;

  Mutex mu_;
  size_t cacheSizeSet_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::list<entry> lru_ HOLLIN_GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<msgQ, std::list<entry>::iterator, keyHash> cache_ HOLLIN_GUARDED_BY(mu_);
};

// "cache miss": the cache has no answer for the query.
const Error& ErrCacheMiss();
// "question not cacheable".
const Error& ErrNotCacheable();

}  // namespace hollin::dnscache
