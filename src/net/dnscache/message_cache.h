// A cache of DNS replies keyed by the question, for exchanges (DNS over HTTPS to an exit node)
// whose answers are worth keeping. This is the interface its users compile against; expiry by
// time to live and the LRU bound come with the DNS service.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "base/error.h"
#include "base/sync.h"

namespace hollin::dnscache {

class MessageCache {
 public:
  // Stores response for query's question; an error when either cannot be parsed.
  Error AddCacheEntry(std::span<const uint8_t> query, std::span<const uint8_t> response);
  // Appends to out a reply to query from the cache (with the query's ID), or returns ErrCacheMiss().
  Error ReplyFromCache(std::string& out, std::span<const uint8_t> query);
  void Flush();
  size_t Len();

 private:
  Mutex mu_;
  std::map<std::string, std::string> entries_ HOLLIN_GUARDED_BY(mu_);
};

const Error& ErrCacheMiss();

}  // namespace hollin::dnscache
