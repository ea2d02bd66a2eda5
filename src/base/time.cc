/*
 * Turns instants and durations into text and back, and does arithmetic on them that saturates at
 * the ends of the range. A Time keeps its seconds in UTC and its offset apart: the formatters and
 * field getters add the offset, split the sum with ToCivil and, for text, write into a Buf, while
 * ParseRFC3339 goes the other way through DaysFromCivil and subtracts the offset. The Unix
 * constructors bring nanoseconds into 0..999999999, and Add, Sub and Compare rely on that range.
 * State shared between calls is the set of interned zone names, under its own mutex, and a second
 * mutex around the C library's zone lookup.
 */
#include "base/time.h"

#include <time.h>

#include <limits>
#include <set>

#include "base/sync.h"

namespace hollin {
namespace {

constexpr int64_t kNsPerSec = 1'000'000'000;
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Division in C++ truncates toward zero, so a quotient with a remainder and operands of unlike
// sign is one too high. FloorDiv(-1, 86400) starts from 0 and becomes -1, which puts the last
// second of 1969 on day -1 and not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// end was passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxI64 : kMinI64;
  return r;
}

// Time's own quoting (as the system's time texts quote): printable ASCII kept, '"' and '\'
// escaped, every other byte as \xNN.
void AppendTimeQuote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and c >> 4
  // stays within the 16 hex digits.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string TimeQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendTimeQuote(out, s);
  return out;
}

// ---- civil calendar (proleptic Gregorian; days counted from 1970-01-01) ----

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from 1 March here, so January and February count as part of the year before and the
  // leap day is the last day of its year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years: year -1 gives era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01 itself the year is
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t days;  // since 1970-01-01
};

// The inverse of DaysFromCivil, for seconds that already include the offset. The day is rounded
// down, so the rest is in 0..86399 before 1970 too: -1 becomes 1969-12-31 23:59:59.
Civil ToCivil(int64_t localSec) {
  Civil c;
  c.days = FloorDiv(localSec, 86400);
  int64_t rem = localSec - c.days * 86400;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  const int64_t z = c.days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term the result would
  // be 400, a year outside the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so one is added back for them.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month indexes the table, so it must be in 1..12; ParseRFC3339 checks that before it calls
// here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// ---- small text writer over a stack buffer ----

struct Buf {
  // The Put methods do not check for room, so callers must bound what they write. String takes at
  // most 32 bytes of a zone name, and the other parts are numbers and punctuation of limited
  // length.
  char b[128];
  size_t n = 0;
  void Put(char c) { b[n++] = c; }
  void Put(std::string_view s) {
    for (char c : s) b[n++] = c;
  }
  // Zero-padded to width digits.
  void Int(uint64_t v, int width) {
    char tmp[24];
    int i = 0;
    // Digits come out lowest first and are copied back in reverse. The body runs at least once so
    // that 0 prints a digit; width is a minimum, so 7 with width 2 gives "07" and 12345 with width
    // 4 keeps its five digits.
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int k = i; k < width; ++k) b[n++] = '0';
    while (i > 0) b[n++] = tmp[--i];
  }
  // The sign is written before the padding, so year -5 prints as "-0005".
  void Year(int64_t y) {
    if (y < 0) {
      Put('-');
      Int(static_cast<uint64_t>(-y), 4);
    } else {
      Int(static_cast<uint64_t>(y), 4);
    }
  }
  // ".123" with trailing zeros dropped; nothing for 0.
  void Frac9Trim(int32_t nsec) {
    if (nsec == 0) return;
    char d[9];
    // All nine places are filled, leading zeros included, before the end is trimmed: 50000000
    // becomes "050000000" and prints ".05". The trimming stops because a zero nsec has already
    // returned.
    for (int i = 8; i >= 0; --i) {
      d[i] = static_cast<char>('0' + nsec % 10);
      nsec /= 10;
    }
    int len = 9;
    while (d[len - 1] == '0') --len;
    Put('.');
    Put(std::string_view(d, static_cast<size_t>(len)));
  }
  // Offsets print whole minutes, like the system's layouts: "+05:30", "-0700".
  void Offset(int32_t offset, bool colon) {
    // The sign comes off before hours and minutes are split, so both parts are positive: -19800
    // seconds is -330 minutes and prints "-05:30". Seconds below a whole minute are lost in the
    // division.
    int32_t zone = offset / 60;
    if (zone < 0) {
      Put('-');
      zone = -zone;
    } else {
      Put('+');
    }
    Int(static_cast<uint64_t>(zone / 60), 2);
    if (colon) Put(':');
    Int(static_cast<uint64_t>(zone % 60), 2);
  }
  void DateTime(const Civil& c, char sep) {
    Year(c.year);
    Put('-');
    Int(static_cast<uint64_t>(c.month), 2);
    Put('-');
    Int(static_cast<uint64_t>(c.day), 2);
    Put(sep);
    Int(static_cast<uint64_t>(c.hour), 2);
    Put(':');
    Int(static_cast<uint64_t>(c.minute), 2);
    Put(':');
    Int(static_cast<uint64_t>(c.second), 2);
  }
  std::string Str() const { return std::string(b, n); }
};

// Zone names live as long as the process: a Time keeps only a view of its name.
std::string_view InternZone(std::string_view name) {
  if (name.empty()) return {};
  // The literal lives as long as the process, so the most basic name needs neither the lock nor
  // one of the set's places.
  if (name == "UTC") return "UTC";
  static Mutex* mu = new Mutex();  // never freed, like the names
  static auto* names = new std::set<std::string, std::less<>>();  // never freed: views outlive exit
  // The lock covers lookup and insertion together, so two threads cannot both pass the size check
  // for the last place. The returned view is read after the lock is gone, which works because set
  // elements do not move and none is erased here.
  MutexLock g(*mu);
  auto it = names->find(name);
  if (it != names->end()) return *it;
  // A process sees a handful of zone abbreviations; beyond a sane number a name is dropped and
  // the time prints its numeric offset instead.
  if (names->size() >= 256) return {};
  return *names->emplace(name).first;
}

// ---- durations ----

// Writes the fraction of v/10^prec into the tail of buf (ending at w), dropping trailing zeros and
// the point when the fraction is zero; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits are written from the right, and print stays true from the first nonzero one on. With v
  // 1500000 and prec 6, five zeros are skipped, "5" and then "." are written, and v is left at 1
  // for FmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backwards from w and returns the new start. Zero has its own branch because the loop
// would write nothing, and texts such as "1h0m0s" need the digit.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error InvalidDuration(std::string_view orig) {
  return NewError("time: invalid duration " + TimeQuote(orig));
}

// Gives the unit's length in nanoseconds; 0 stands for an unknown unit, which ParseDuration turns
// into an error before it divides by the value.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // µ (micro sign), μ (mu)
  if (u == "ms") return 1000'000;
  if (u == "s") return kNsPerSec;
  if (u == "m") return 60 * kNsPerSec;
  if (u == "h") return 3600 * kNsPerSec;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The text is built from the end of the buffer toward the front, as digits come out lowest
  // first. The longest one, "-2562047h47m16.854775808s", has 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Negating the unsigned value also works for the smallest int64, whose magnitude 2^63 has no
  // signed form.
  if (neg) u = -u;

  if (u < static_cast<uint64_t>(kNsPerSec)) {
    // Below a second the unit shrinks: "1.2ms", "3µs", "7ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      // The two bytes go in reverse order because the text grows backwards; read forwards they are
      // C2 B5.
      buf[--w] = '\xB5';  // U+00B5 micro sign, as two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // prec is the number of decimal places between a nanosecond and the chosen unit: 1500 ns with
    // prec 3 writes ".5" and then "1", giving "1.5µs".
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // The fraction is gone, so u now counts whole seconds. For 5400 it writes 0 seconds, then 30
    // of the 90 minutes, then 1 hour: "1h30m0s". Larger units are left out while they are zero,
    // but a zero below a written unit stays.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  // Magnitudes are summed unsigned up to 2^63, one more than the largest int64, so that the
  // smallest Duration can be read as well.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign has been removed by now, so "+0" and
  // "-0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return InvalidDuration(orig);
    // Integer part; overflow here is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before the multiplication: with v at most 2^63 / 10, v * 10 + 9 still fits in 64
      // bits, and the test after it can compare against the limit.
      if (v > kLimit / 10) return InvalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return InvalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold only cost precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      // f and scale grow together, so f / scale remains the fraction. Once f is full, the
      // remaining digits are still consumed but change neither.
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return InvalidDuration(orig);  // ".s", "-.s"
    size_t k = 0;
    // The unit is whatever stands before the next digit or point, so "1h30m" splits into "h" and
    // "m", while "1h-2m" yields the unknown unit "h-".
    for (; k < s.size(); ++k) {
      if (s[k] == '.' || isDigit(s[k])) break;
    }
    if (k == 0) return NewError("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitValue(unitText);
    if (unit == 0) {
      std::string msg = "time: unknown unit ";
      AppendTimeQuote(msg, unitText);
      msg += " in duration ";
      AppendTimeQuote(msg, orig);
      return NewError(msg);
    }
    // Dividing the limit by the unit tests the product before it is formed. For "1.5h", v is 1, f
    // is 5 and scale 10: 3.6e12 ns plus 5 * 3.6e11 makes 5.4e12 ns.
    if (v > kLimit / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of the largest unit is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return InvalidDuration(orig);
    }
    d += v;
    if (d > kLimit) return InvalidDuration(orig);
  }
  // At d = 2^63 the unsigned negation leaves the same bits, which read as the smallest int64. The
  // same magnitude without a minus sign does not fit and is refused below.
  if (neg) return Duration(static_cast<int64_t>(-d));
  if (d > kLimit - 1) return InvalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

// ---- Time ----

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Any nsec is accepted and its whole seconds are carried into sec. Unix(5, -1) leaves n at 0 and
  // a remainder of -1, which becomes 999999999 with sec 4. The result has offset 0, no zone name
  // and no monotonic reading.
  if (nsec < 0 || nsec >= kNsPerSec) {
    int64_t n = nsec / kNsPerSec;
    sec = SatAdd(sec, n);
    nsec -= n * kNsPerSec;
    if (nsec < 0) {
      nsec += kNsPerSec;
      sec = SatAdd(sec, -1);
    }
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::UnixNano(int64_t ns) {
  // The remainder, not ns - sec*1e9: that product overflows near the ends of the range.
  int64_t rem = ns % kNsPerSec;
  // The positive remainder matches the second rounded down by FloorDiv: -1 ns is second -1 plus
  // 999999999 ns.
  if (rem < 0) rem += kNsPerSec;
  return Unix(FloorDiv(ns, kNsPerSec), rem);
}

Time Time::UnixMilli(int64_t ms) {
  int64_t rem = ms % 1000;
  if (rem < 0) rem += 1000;
  return Unix(FloorDiv(ms, 1000), rem * 1000'000);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  // Split first: system_clock ticks may be coarser than nanoseconds and span more than int64 ns.
  auto since = tp.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder nonnegative for times before 1970.
  auto s = std::chrono::floor<std::chrono::seconds>(since);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s);
  return Unix(s.count(), ns.count());
}

int64_t Time::UnixNano() const {
  // Wraps outside the representable range instead of being undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * static_cast<uint64_t>(kNsPerSec) +
                              static_cast<uint64_t>(nsec_));
}

int64_t Time::UnixMilli() const {
  return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1000'000));
}

std::chrono::system_clock::time_point Time::Sys() const {
  using SysDur = std::chrono::system_clock::duration;
  using Period = SysDur::period;
  static_assert(Period::num == 1, "system_clock ticks are expected to be fractions of a second");
  // Instants outside what the clock's ticks hold saturate at its ends.
  __int128 ticks = static_cast<__int128>(sec_) * Period::den +
                   static_cast<__int128>(nsec_) * Period::den / kNsPerSec;
  // The ticks were computed in 128 bits because seconds near the int64 limits times the tick rate
  // do not fit in 64. The clamp has to come before the narrowing cast.
  const auto rep_max = std::numeric_limits<SysDur::rep>::max();
  const auto rep_min = std::numeric_limits<SysDur::rep>::min();
  if (ticks > rep_max) ticks = rep_max;
  if (ticks < rep_min) ticks = rep_min;
  return std::chrono::system_clock::time_point(SysDur(static_cast<SysDur::rep>(ticks)));
}

// Only the way the time is shown changes: sec_ and nsec_ stay as they are, and the offset is added
// when fields or text are asked for.
Time Time::In(int32_t offsetSec, std::string_view zoneName) const {
  // Showing the time elsewhere is a wall-clock matter: the monotonic reading goes.
  Time t = *this;
  t.mono_ = 0;
  t.offset_ = offsetSec;
  t.zone_ = InternZone(zoneName);
  return t;
}

Time Time::Local() const {
  time_t s = static_cast<time_t>(sec_);
  struct tm tm;
  // The C library fills its zone names under a lock of its own that ThreadSanitizer cannot see,
  // and tm_zone points into them: reading the name under our own lock orders it after the fill.
  static Mutex* mu = new Mutex();
  int32_t offset = 0;
  std::string zone;
  {
    MutexLock g(*mu);
    // localtime_r returns null when the year does not fit in struct tm; the time is then shown in
    // UTC.
    if (localtime_r(&s, &tm) == nullptr) return UTC();
    offset = static_cast<int32_t>(tm.tm_gmtoff);
    // The name is copied while the lock is held, since tm_zone points into storage of the C
    // library. In then interns it, so the result does not depend on this local string.
    if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  }
  return In(offset, zone);
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  int64_t dsec = n / kNsPerSec;
  // Both parts are below 1e9 in magnitude, so the sum fits in int32 and needs at most one carry.
  // Adding -0.5 s to a time with 0.2 s gives -300000000, which becomes 700000000 with one second
  // less.
  int32_t nsec = nsec_ + static_cast<int32_t>(n % kNsPerSec);
  if (nsec >= kNsPerSec) {
    ++dsec;
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNsPerSec;
  }
  Time t = *this;
  t.nsec_ = nsec;
  t.sec_ = SatAdd(sec_, dsec);
  if (t.mono_ != 0) {
    int64_t m;
    // A reading that would overflow, or land on the "none" marker, is dropped.
    if (__builtin_add_overflow(t.mono_, n, &m) || m == 0) {
      t.mono_ = 0;
    } else {
      t.mono_ = m;
    }
  }
  return t;
}

Duration Time::Sub(const Time& u) const {
  if (mono_ != 0 && u.mono_ != 0) {
    int64_t d;
    if (__builtin_sub_overflow(mono_, u.mono_, &d)) return Duration(mono_ > u.mono_ ? kMaxI64 : kMinI64);
    return Duration(d);
  }
  // With a reading missing on either side the wall clocks are subtracted, in 128 bits because two
  // far instants differ by more nanoseconds than int64 holds; the result is then clamped.
  const __int128 d =
      (static_cast<__int128>(sec_) - u.sec_) * kNsPerSec + (nsec_ - u.nsec_);
  if (d > kMaxI64) return Duration(kMaxI64);
  if (d < kMinI64) return Duration(kMinI64);
  return Duration(static_cast<int64_t>(d));
}

// Wall clock and monotonic readings can disagree after a clock step. For one consistent order over
// times of which only some have readings, apply StripMono first.
int Time::Compare(const Time& u) const {
  int64_t a, b;
  if (mono_ != 0 && u.mono_ != 0) {
    a = mono_;
    b = u.mono_;
  } else if (sec_ != u.sec_) {
    a = sec_;
    b = u.sec_;
  } else {
    a = nsec_;
    b = u.nsec_;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

namespace {
// The time since the zero time modulo d (d > 0), in [0, d).
int64_t ModSinceZero(int64_t sec, int32_t nsec, int64_t d) {
  // Counting from year 1 fixes where multiples of d fall: 0001-01-01 was a Monday, so a d of 168
  // hours lands on Mondays. Instants before year 1 give a negative remainder, which adding d moves
  // into range.
  __int128 ns = (static_cast<__int128>(sec) - Time::kZeroSec) * kNsPerSec + nsec;
  __int128 r = ns % d;
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}
}  // namespace

// The offset plays no part in the rounding, so 24 hours cuts to midnight UTC, not to midnight at
// the shown offset.
Time Time::Truncate(Duration d) const {
  Time t = StripMono();
  if (d.count() <= 0) return t;
  return t.Add(-Duration(ModSinceZero(sec_, nsec_, d.count())));
}

Time Time::Round(Duration d) const {
  Time t = StripMono();
  if (d.count() <= 0) return t;
  // The remainder is doubled below as unsigned because twice its value may exceed int64. For 1.5 s
  // and d of 1 s, r is 500000000; doubled it equals d, so the time moves up to 2 s.
  const int64_t r = ModSinceZero(sec_, nsec_, d.count());
  // Halfway rounds up.
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.count())) {
    return t.Add(-Duration(r));
  }
  return t.Add(Duration(d.count() - r));
}

// Each getter converts the whole instant again. SatAdd keeps the offset from overflowing the
// seconds at the ends of the range.
int Time::Year() const { return static_cast<int>(ToCivil(SatAdd(sec_, offset_)).year); }
int Time::Month() const { return ToCivil(SatAdd(sec_, offset_)).month; }
int Time::Day() const { return ToCivil(SatAdd(sec_, offset_)).day; }
int Time::Hour() const { return ToCivil(SatAdd(sec_, offset_)).hour; }
int Time::Minute() const { return ToCivil(SatAdd(sec_, offset_)).minute; }
int Time::Second() const { return ToCivil(SatAdd(sec_, offset_)).second; }

int Time::Weekday() const {
  int64_t days = FloorDiv(SatAdd(sec_, offset_), 86400);
  // Adding 4 makes day 0 a Thursday. The second modulo handles days before 1970: day -5 gives -1,
  // then 6, a Saturday.
  return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int Time::YearDay() const {
  Civil c = ToCivil(SatAdd(sec_, offset_));
  return static_cast<int>(c.days - DaysFromCivil(c.year, 1, 1) + 1);
}

// "Z" depends on the offset alone, so a named zone at offset 0 prints it too.
std::string Time::FormatRFC3339Nano() const {
  Buf b;
  b.DateTime(ToCivil(SatAdd(sec_, offset_)), 'T');
  b.Frac9Trim(nsec_);
  if (offset_ == 0) {
    b.Put('Z');
  } else {
    b.Offset(offset_, true);
  }
  return b.Str();
}

std::string Time::FormatRFC3339() const {
  Buf b;
  b.DateTime(ToCivil(SatAdd(sec_, offset_)), 'T');
  if (offset_ == 0) {
    b.Put('Z');
  } else {
    b.Offset(offset_, true);
  }
  return b.Str();
}

std::string Time::String() const {
  Buf b;
  b.DateTime(ToCivil(SatAdd(sec_, offset_)), ' ');
  b.Frac9Trim(nsec_);
  b.Put(' ');
  b.Offset(offset_, false);
  b.Put(' ');
  if (!zone_.empty()) {
    b.Put(zone_.substr(0, 32));
  } else if (offset_ == 0) {
    b.Put("UTC");  // times made from Unix values and the zero time are UTC
  } else {
    b.Offset(offset_, false);  // a zone without a name shows its offset again
  }
  if (mono_ != 0) {
    // The reading relative to process start: mono_ holds it plus one so that 0 means none.
    const int64_t m = mono_ - 1;
    // For a nonzero seconds group above 1e9 the seconds are printed in two parts, the lower padded
    // to nine digits. A mono_ of 1234000001 is 1234000000 ns after process start and prints "
    // m=+1.234000000".
    uint64_t m2 = static_cast<uint64_t>(m);
    char sign = '+';
    if (m < 0) {
      sign = '-';
      m2 = -m2;
    }
    uint64_t m1 = m2 / kNsPerSec;
    m2 %= kNsPerSec;
    const uint64_t m0 = m1 / kNsPerSec;
    m1 %= kNsPerSec;
    b.Put(" m=");
    b.Put(sign);
    int wid = 0;
    if (m0 != 0) {
      b.Int(m0, 0);
      wid = 9;
    }
    b.Int(m1, wid);
    b.Put('.');
    b.Int(m2, 9);
  }
  return b.Str();
}

// Milliseconds are cut, not rounded, so a stamp does not run ahead into the next second: 999999999
// ns prints ".999".
std::string Time::FormatLocalStamp() const {
  Time t = Local();
  Buf b;
  b.DateTime(ToCivil(SatAdd(t.sec_, t.offset_)), ' ');
  b.Put('.');
  b.Int(static_cast<uint64_t>(t.nsec_ / 1000'000), 3);
  return b.Str();
}

namespace {

// Used only in error texts; ParseRFC3339 walks the fields by hand and does not interpret this
// layout.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

Error ParseErr(std::string_view value, std::string_view rest, std::string_view elem) {
  std::string msg = "parsing time ";
  AppendTimeQuote(msg, value);
  msg += " as ";
  AppendTimeQuote(msg, kRFC3339Layout);
  msg += ": cannot parse ";
  AppendTimeQuote(msg, rest);
  msg += " as ";
  AppendTimeQuote(msg, elem);
  return NewError(msg);
}

Error RangeErr(std::string_view value, std::string_view what) {
  std::string msg = "parsing time ";
  AppendTimeQuote(msg, value);
  msg += ": ";
  msg += what;
  msg += " out of range";
  return NewError(msg);
}

// Exactly n digits at the front of s.
bool TakeDigits(std::string_view& s, size_t n, int& out) {
  // On failure neither s nor out changes, so the caller's error can quote the rest of the input
  // from the start of the field that failed.
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  s.remove_prefix(n);
  return true;
}

// An alt of 0 means there is no second accepted character.
bool TakeChar(std::string_view& s, char c, char alt = 0) {
  if (s.empty() || (s[0] != c && (alt == 0 || s[0] != alt))) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

Result<Time> Time::ParseRFC3339(std::string_view value) {
  // s loses each field from its front as it is read, while value stays whole for the error texts.
  std::string_view s = value;
  int year, month, day, hour, minute, second;
  if (!TakeDigits(s, 4, year)) return ParseErr(value, s, "2006");
  if (!TakeChar(s, '-')) return ParseErr(value, s, "-");
  if (!TakeDigits(s, 2, month)) return ParseErr(value, s, "01");
  if (month < 1 || month > 12) return RangeErr(value, "month");
  if (!TakeChar(s, '-')) return ParseErr(value, s, "-");
  if (!TakeDigits(s, 2, day)) return ParseErr(value, s, "02");
  if (day < 1 || day > 31) return RangeErr(value, "day");
  if (!TakeChar(s, 'T', 't')) return ParseErr(value, s, "T");
  if (!TakeDigits(s, 2, hour)) return ParseErr(value, s, "15");
  if (hour > 23) return RangeErr(value, "hour");
  if (!TakeChar(s, ':')) return ParseErr(value, s, ":");
  if (!TakeDigits(s, 2, minute)) return ParseErr(value, s, "04");
  if (minute > 59) return RangeErr(value, "minute");
  if (!TakeChar(s, ':')) return ParseErr(value, s, ":");
  if (!TakeDigits(s, 2, second)) return ParseErr(value, s, "05");
  if (second > 59) return RangeErr(value, "second");

  // Any number of fraction digits; those past nanoseconds are dropped.
  int32_t nsec = 0;
  // A point counts only with a digit after it. In "05.Z" it stays in s, and the zone step below
  // reports it.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t i = 1;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
    // and further digits add nothing.
    int32_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
    }
    s.remove_prefix(i);
  }

  int32_t offset = 0;
  std::string_view zone;
  if (TakeChar(s, 'Z', 'z')) {
    zone = "UTC";
  } else {
    // The length is tested first, so the fixed positions of sign, colon and digits can be indexed
    // safely within s.
    if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') {
      return ParseErr(value, s, "Z07:00");
    }
    const bool negOff = s[0] == '-';
    std::string_view hh = s.substr(1, 2), mm = s.substr(4, 2);
    int oh, om;
    if (!TakeDigits(hh, 2, oh) || !TakeDigits(mm, 2, om)) return ParseErr(value, s, "Z07:00");
    if (oh > 23) return RangeErr(value, "time zone offset hour");
    if (om > 59) return RangeErr(value, "time zone offset minute");
    offset = (oh * 60 + om) * 60;
    if (negOff) offset = -offset;
    s.remove_prefix(6);
  }
  if (!s.empty()) {
    std::string msg = "parsing time ";
    AppendTimeQuote(msg, value);
    msg += ": extra text: ";
    AppendTimeQuote(msg, s);
    return NewError(msg);
  }
  // The month's real length is tested last, so a text such as "2023-02-30T" is reported for its
  // missing hour and not for its day.
  if (day > DaysIn(month, year)) return RangeErr(value, "day");

  Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 15:04:05 at -07:00 is
  // stored as 22:04:05.
  t.sec_ = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = nsec;
  t.offset_ = offset;
  // The view refers to a literal or is empty, not to the input, so the result may outlive the
  // parsed text.
  t.zone_ = zone;
  return t;
}

// The text is parsed into a separate result first, so a failure leaves this object as it was.
Error Time::UnmarshalText(std::string_view s) {
  Result<Time> r = ParseRFC3339(s);
  if (!r.ok()) return r.err();
  *this = *r;
  return {};
}

}  // namespace hollin
