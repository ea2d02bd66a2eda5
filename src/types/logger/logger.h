// The log function every component receives (Logf, from base/fmt.h) and the wrappers the node
// builds around it: prefixes, a per-format rate limiter, a limiter that waits instead of
// dropping, a filter of unchanged repeats, and structured JSON records inside ordinary lines.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/fmt.h"
#include "base/json/json.h"
#include "base/time.h"

namespace hollin::logger {

using Logf = hollin::Logf;
using hollin::Discard;
using hollin::WithPrefix;

// Where a wrapper reads the current time.
using TimeNowFn = std::function<Time()>;

// RateLimitedFnWithClock on the default clock.
Logf RateLimitedFn(Logf logf, Duration interval, int64_t burst, int maxCache);

// Limits each format text (exactly as given, before formatting) to burst lines, refilled by one
// every interval. The line that takes the last token is followed by
// "[RATELIMIT] format(%q)"; once two tokens are back (one when burst is 1), the next line of the
// format is preceded by "[RATELIMIT] format(%q) (%d dropped)" if any were dropped after that
// notice. Formats containing one of the exempt fragments ("diag: " and a few magicsock ones) pass
// without a lock. The maxCache most recently used formats are remembered. With
// CV_DEBUG_LOG_RATE=all at the time of the call, logf is returned unwrapped.
Logf RateLimitedFnWithClock(Logf logf, Duration interval, int64_t burst, int maxCache,
                            TimeNowFn timeNow);

// Drops a line whose text equals the previous line's unless maxInterval has passed since that one
// was logged.
Logf LogOnChange(Logf logf, Duration maxInterval, TimeNowFn timeNow);

// A limiter that waits for a token instead of dropping: callers queue behind a waiting caller,
// and a line is dropped only when ctx ends first. Its timers run on clock.
Logf SlowLoggerWithClock(const Context& ctx, Logf logf, Duration interval, int64_t burst,
                         Clock& clock);

// An argument run only when the line is formatted; what it appends stands in place of the verb.
class ArgWriter {
 public:
  explicit ArgWriter(std::function<void(std::string& out)> fn) : fn_(std::move(fn)) {}
  void Format(FmtState& s, char) const {
    if (fn_) fn_(s.out());
  }

 private:
  std::function<void(std::string& out)> fn_;
};

// An argument that prints the JSON of v ("%!JSON-ERROR:" and the error when it cannot be
// encoded). It refers to v: use it only as an argument of the call.
template <class T>
class JSONArg {
 public:
  explicit JSONArg(const T& v) : v_(v) {}
  void Format(FmtState& s, char) const {
    if (Error err = json::AppendMarshal(s.out(), v_)) {
      s.Write("%!JSON-ERROR:");
      s.Write(err.Message());
    }
  }

 private:
  const T& v_;
};

template <class T>
JSONArg<T> AsJSON(const T& v) {
  return JSONArg<T>(v);
}

namespace detail {

// A pooled buffer for structured records.
class RecordBuffer {
 public:
  RecordBuffer();
  ~RecordBuffer();
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  std::string& str() { return *buf_; }

 private:
  std::string* buf_;
};

// The prefix the log uploader recognises: "[v", a zero byte, "JSON]", then the level digit and
// the record.
inline constexpr std::string_view StructuredFormat{"[v\0JSON]%d%s", 12};

// An argument whose %T is T's name, for types that need not be printable otherwise.
template <class T>
void PrintTypeOnly(FmtState& s, const void*, char) {
  hollin::detail::AppendTypeName<T>(s.out());
}
template <class T>
void TypeOnlyName(std::string& out, const void*) {
  hollin::detail::AppendTypeName<T>(out);
}
template <class T>
inline constexpr FmtType TypeOnlyType{&PrintTypeOnly<T>, &TypeOnlyName<T>, nullptr, nullptr};

}  // namespace detail

// Writes v as the structured record {"recType":<v's JSON>} at the level (taken modulo 10, as one
// digit) through logf.
template <class T>
void JSON(const Logf& logf, int level, std::string_view recType, const T& v) {
  detail::RecordBuffer b;
  std::string& out = b.str();
  out.clear();
  out += '{';
  (void)json::AppendMarshal(out, recType);
  out += ':';
  if (Error err = json::AppendMarshal(out, v)) {
    logf("[unexpected]: failed to encode structured JSON log record of type %q / %T: %v", recType,
         FmtArg(&v, &detail::TypeOnlyType<T>), err);
    return;
  }
  out += '}';
  // A negative level would print a sign where the uploader expects one digit.
  int digit = ((level % 10) + 10) % 10;
  logf(detail::StructuredFormat, digit, std::string_view(out));
}

}  // namespace hollin::logger
