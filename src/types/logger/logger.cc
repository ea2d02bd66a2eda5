#include "types/logger/logger.h"

#include <algorithm>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/select.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::logger {

namespace {

// Formats that are never limited: per-peer and diagnostic lines that are rare but must all show.
constexpr std::string_view kExempt[] = {
    "magicsock: disco: ", "magicsock: ParseEndpoint:", "magicsock: new contact: ",
    "SetPrefs: %v",       "peer keys: %s",             "v%v peers: %v",
    "diag: ",
};

bool IsExempt(std::string_view format) {
  for (std::string_view f : kExempt) {
    if (format.find(f) != std::string_view::npos) return true;
  }
  return false;
}

struct TokenBucket {
  TokenBucket(int64_t burst, Duration interval, Time now)
      : remaining(burst), max(burst), tick(interval), t(now) {}

  bool Get() {
    if (remaining > 0) {
      remaining--;
      return true;
    }
    return false;
  }

  void AdvanceTo(Time now) {
    if (tick <= Duration(0)) {
      // Nothing to pace by: every line may pass.
      remaining = max;
      t = now;
      return;
    }
    // Truncated toward zero; a clock that went back lowers what is left.
    int64_t n = now.Sub(t) / tick;
    t = t.Add(tick * n);
    remaining = std::min(max, remaining + n);
  }

  int64_t remaining;
  int64_t max;
  Duration tick;
  Time t;
};

struct RateLimiter {
  struct LimitData {
    TokenBucket bucket;
    int64_t nBlocked = 0;
    std::list<std::string>::iterator ele;
  };

  RateLimiter(Logf l, Duration i, int64_t b, int m, TimeNowFn n)
      : logf(std::move(l)), interval(i), burst(b), maxCache(std::max(m, 1)), timeNow(std::move(n)),
        // Tokens needed before a silenced format logs again. Two, so that the dropped-count line
        // is followed by an ordinary one; a bucket that cannot hold two would silence the format
        // for good, so then one.
        resumeAt(std::clamp<int64_t>(b, 1, 2)) {}

  void Log(std::string_view format, std::span<const FmtArg> args) {
    if (IsExempt(format)) {
      logf.Log(format, args);
      return;
    }
    MutexLock l(mu);
    Time now = timeNow();
    LimitData* rl;
    auto it = msgLim.find(format);
    if (it != msgLim.end()) {
      rl = &it->second;
      lru.splice(lru.begin(), lru, rl->ele);
    } else {
      lru.emplace_front(format);
      std::string_view key = lru.front();
      rl = &msgLim.emplace(key, LimitData{TokenBucket(burst, interval, now), 0, lru.begin()})
                .first->second;
      if (static_cast<int>(lru.size()) > maxCache) {
        msgLim.erase(std::string_view(lru.back()));
        lru.pop_back();
      }
    }
    rl->bucket.AdvanceTo(now);

    if (rl->nBlocked > 0 && rl->bucket.remaining >= resumeAt) {
      if (rl->nBlocked > 1) {
        logf("[RATELIMIT] format(%q) (%d dropped)", format, rl->nBlocked - 1);
      }
      rl->nBlocked = 0;
    }
    if (rl->nBlocked == 0 && rl->bucket.Get()) {
      bool last = rl->bucket.remaining == 0;
      if (last) rl->nBlocked = 1;
      l.Unlock();
      logf.Log(format, args);
      if (last) logf("[RATELIMIT] format(%q)", format);
      return;
    }
    rl->nBlocked++;
  }

  const Logf logf;
  const Duration interval;
  const int64_t burst;
  const int maxCache;
  const TimeNowFn timeNow;
  const int64_t resumeAt;

  Mutex mu;
  // Format texts, most recently used first; the map's keys view into them.
  std::list<std::string> lru HOLLIN_GUARDED_BY(mu);
  std::unordered_map<std::string_view, LimitData> msgLim HOLLIN_GUARDED_BY(mu);
};

struct ChangeFilter {
  ChangeFilter(Logf l, Duration m, TimeNowFn n)
      : logf(std::move(l)), maxInterval(m), timeNow(std::move(n)), lastTime(timeNow()) {}

  void Log(std::string_view format, std::span<const FmtArg> args) {
    std::string line = VSprintf(format, args);
    {
      MutexLock l(mu);
      Time now = timeNow();
      if (line == lastLine && now.Sub(lastTime) < maxInterval) return;
      lastLine = std::move(line);
      lastTime = now;
    }
    logf.Log(format, args);
  }

  const Logf logf;
  const Duration maxInterval;
  const TimeNowFn timeNow;
  Mutex mu;
  std::string lastLine HOLLIN_GUARDED_BY(mu);
  Time lastTime HOLLIN_GUARDED_BY(mu);
};

struct SlowLogger {
  SlowLogger(Context c, Logf l, Duration i, int64_t b, Clock& k)
      : ctx(std::move(c)), logf(std::move(l)), interval(i), clock(k), bucket(b, i, k.Now()) {}

  void Log(std::string_view format, std::span<const FmtArg> args) {
    if (ctx.Err()) return;
    // Held throughout, also while waiting: later callers queue behind this one.
    MutexLock l(mu);
    bucket.AdvanceTo(clock.Now());
    if (bucket.Get()) {
      logf.Log(format, args);
      return;
    }
    Timer t = clock.NewTimer(interval * 2);
    std::optional<Time> fired;
    Select({
        OnTimer(t, [&](Time at) { fired = at; }),
        OnDone(ctx),
    });
    if (!fired) {
      t.Stop();
      return;
    }
    bucket.AdvanceTo(*fired);
    if (bucket.Get()) {
      logf.Log(format, args);
      return;
    }
    stdlog::Printf("[unexpected] error rate-limiting in SlowLoggerWithClock");
  }

  const Context ctx;
  const Logf logf;
  const Duration interval;
  Clock& clock;
  Mutex mu;
  TokenBucket bucket HOLLIN_GUARDED_BY(mu);
};

// Buffers for structured records, shared by every thread.
class BufferPool {
 public:
  std::string* Take() {
    MutexLock l(mu_);
    if (free_.empty()) return new std::string;
    std::string* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(std::string* b) {
    // A huge record's buffer is not worth keeping.
    if (b->capacity() > 64 * 1024) {
      delete b;
      return;
    }
    MutexLock l(mu_);
    if (free_.size() >= 16) {
      l.Unlock();
      delete b;
      return;
    }
    free_.push_back(b);
  }
  static BufferPool& Get() {
    static BufferPool* p = new BufferPool;
    return *p;
  }

 private:
  Mutex mu_;
  std::vector<std::string*> free_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace

Logf RateLimitedFn(Logf logf, Duration interval, int64_t burst, int maxCache) {
  return RateLimitedFnWithClock(std::move(logf), interval, burst, maxCache,
                                [] { return DefaultClock().Now(); });
}

Logf RateLimitedFnWithClock(Logf logf, Duration interval, int64_t burst, int maxCache,
                            TimeNowFn timeNow) {
  if (envknob::String("CV_DEBUG_LOG_RATE") == "all") return logf;
  auto rl = std::make_shared<RateLimiter>(std::move(logf), interval, burst, maxCache,
                                          std::move(timeNow));
  return Logf([rl](std::string_view format, std::span<const FmtArg> args) { rl->Log(format, args); });
}

Logf LogOnChange(Logf logf, Duration maxInterval, TimeNowFn timeNow) {
  auto f = std::make_shared<ChangeFilter>(std::move(logf), maxInterval, std::move(timeNow));
  return Logf([f](std::string_view format, std::span<const FmtArg> args) { f->Log(format, args); });
}

Logf SlowLoggerWithClock(const Context& ctx, Logf logf, Duration interval, int64_t burst,
                         Clock& clock) {
  auto s = std::make_shared<SlowLogger>(ctx, std::move(logf), interval, burst, clock);
  return Logf([s](std::string_view format, std::span<const FmtArg> args) { s->Log(format, args); });
}

namespace detail {

RecordBuffer::RecordBuffer() : buf_(BufferPool::Get().Take()) {}

RecordBuffer::~RecordBuffer() { BufferPool::Get().Put(buf_); }

}  // namespace detail

}  // namespace hollin::logger
