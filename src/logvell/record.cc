// The write side: level markers, record building, taps, buffering and flush scheduling.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/net/errors.h"
#include "envknob/envknob.h"
#include "logvell/internal.h"
#include "logvell/logvell.h"
#include "util/set/set.h"

namespace hollin::logvell {

namespace {

// Counts input bytes before escaping, so the finished member can be longer. AppendTruncatedString
// replaces what lies beyond it with an ellipsis and a byte count.
constexpr size_t kMaxTextSize = 16384;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

constinit envknob::BoolKnob debugWakes("CV_DEBUG_LOGVELL_WAKES");

std::atomic<bool> gDisabled{false};

struct Taps {
  Mutex mu;
  set::HandleSet<Chan<std::string>> set HOLLIN_GUARDED_BY(mu);
  // Mirrors the size of set and changes only while mu is held. SendLocked reads it without the
  // lock, so a process with no taps pays no mutex per record.
  std::atomic<int> count{0};
};
Taps& TheTaps() {
  // Allocated once and not freed, so records and tap removals still work while static objects are
  // being destroyed.
  static Taps* t = new Taps;
  return *t;
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not valid.
size_t ValidRuneLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // C0 and C1 fall through to 0 because they could only begin overlong forms. The length is tested
  // before cont, which would otherwise read past the end of s.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 followed by less than 90 is an overlong form, and F4 followed by 90 or more lies above
    // U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Writes only the content; the caller adds the quotes. An invalid byte becomes one U+FFFD and the
// scan moves on by one byte, so the bytes 61 FF 62 give a, U+FFFD, b and the valid text after the
// damage survives.
void AppendQuotedBody(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of bytes that need nothing.
    size_t run = i;
    while (run < s.size()) {
      uint8_t c = static_cast<uint8_t>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      run++;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidRuneLen(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        i++;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
    i++;
  }
}

bool IsTrimByte(char c) { return c == ',' || c == ':' || c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Looks at the whole string, not just at what the caller appended last. It stops in time because a
// record begins with an opening brace, which none of the predicates passed here match.
void TrimRight(std::string& s, bool (*pred)(char)) {
  size_t n = s.size();
  while (n > 0 && pred(s[n - 1])) n--;
  s.resize(n);
}

// Meant for validated JSON only: a raw line feed cannot occur inside a JSON string, so the ones
// removed here are white space between tokens.
void AppendWithoutLF(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t nl = s.find('\n', i);
    if (nl == std::string_view::npos) nl = s.size();
    out.append(s.data() + i, nl - i);
    i = nl + 1;
  }
}

void AppendUint(std::string& out, uint64_t v) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615. Digits are produced lowest
  // first and copied out backwards, and the do loop makes 0 come out as one digit.
  char buf[20];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

// Skips one JSON value of an already validated document.
size_t SkipValue(std::string_view s, size_t i) {
  // Takes the index of the opening quote and returns the one after the closing quote. A backslash
  // skips the byte after it, so an escaped quote does not end the string.
  auto skipString = [&](size_t k) {
    for (k++; k < s.size(); k++) {
      if (s[k] == '\\') {
        k++;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return k;
  };
  if (s[i] == '"') return skipString(i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are jumped over whole, so a brace inside one, as in {"a":"}"}, does not change the
      // depth. Scanning starts on the opening bracket, so depth returns to 0 exactly at its
      // partner.
      if (c == '"') {
        i = skipString(i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsSpace(s[i])) i++;
  return i;
}

// Whether the JSON string at s[i] (a validated name) decodes to kWant (ASCII); end receives the
// index after its closing quote.
bool NameIs(std::string_view s, size_t i, std::string_view kWant, size_t& end) {
  size_t got = 0;
  // A mismatch only clears this flag; the loop goes on, because the caller needs end even for a
  // name it does not want.
  bool match = true;
  size_t k = i + 1;
  for (; k < s.size() && s[k] != '"'; k++) {
    char c = s[k];
    uint32_t cp = static_cast<uint8_t>(c);
    if (c == '\\') {
      char e = s[++k];
      switch (e) {
        case 'u': {
          cp = 0;
          for (int j = 1; j <= 4; j++) {
            char h = s[k + j];
            cp = cp * 16 + static_cast<uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          k += 4;
          break;
        }
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        default: cp = static_cast<uint8_t>(e);
      }
    }
    if (got >= kWant.size() || cp != static_cast<uint8_t>(kWant[got])) match = false;
    got++;
  }
  end = k + 1;
  return match && got == kWant.size();
}

struct Member {
  bool found = false;
  size_t nameStart = 0, valueStart = 0, valueLen = 0;
};

// The first top-level member of the validated object s named name.
Member FindMember(std::string_view s, std::string_view name) {
  Member m;
  // Skips the opening brace, which the caller has already checked. Nested objects are passed over
  // by SkipValue, so {"a":{"v":1}} has no member v here.
  size_t i = 1;
  auto ws = [&] {
    while (i < s.size() && IsSpace(s[i])) i++;
  };
  ws();
  while (i < s.size() && s[i] == '"') {
    size_t nameStart = i, nameEnd = 0;
    bool named = NameIs(s, i, name, nameEnd);
    i = nameEnd;
    ws();
    i++;  // ':'
    ws();
    size_t valueStart = i;
    i = SkipValue(s, i);
    // Keeps the first match but walks on to the end. The offsets let the caller cut the member out
    // of the text, and valueLen leaves out white space after the value.
    if (named && !m.found) m = {true, nameStart, valueStart, i - valueStart};
    ws();
    if (i < s.size() && s[i] == ',') i++;
    ws();
  }
  return m;
}

}  // namespace

namespace detail {

void AppendTruncatedString(std::string& out, std::string_view s, size_t limit) {
  out.push_back('"');
  if (s.size() <= limit) {
    AppendQuotedBody(out, s);
    out.push_back('"');
    return;
  }
  // Moves the cut back so that no character is split: trailing continuation bytes go first, then
  // their lead byte. A complete multi-byte character right at the limit goes too. With limit 4 and
  // a longer text starting with "abé", n goes 4, 3, 2 and "ab" is kept.
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(s[n - 1]) & 0xC0) == 0x80) n--;
  if (n > 0 && (static_cast<uint8_t>(s[n - 1]) & 0xC0) == 0xC0) n--;
  AppendQuotedBody(out, s.substr(0, n));
  out += kEllipsis;
  out.push_back('+');
  // Counts input bytes from the moved cut, not from limit, so kept and removed bytes add up to the
  // size of s.
  AppendUint(out, s.size() - n);
  out.push_back('"');
}

void AppendRFC3339Nano(std::string& out, const Time& t) {
  int64_t secs = t.Unix();
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division truncates toward zero, so one second before the epoch gives days 0 and rem -1; this
  // turns them into day -1 and second 86399.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day last. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence d 1 and m 1. January belongs to the March year 1969,
  // so y is raised to 1970 below.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  auto put = [&](int64_t v, int width) {
    char buf[8];
    for (int k = width - 1; k >= 0; k--) {
      buf[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out.append(buf, static_cast<size_t>(width));
  };
  put(y, 4);
  out.push_back('-');
  put(m, 2);
  out.push_back('-');
  put(d, 2);
  out.push_back('T');
  put(rem / 3600, 2);
  out.push_back(':');
  put(rem / 60 % 60, 2);
  out.push_back(':');
  put(rem % 60, 2);
  int32_t ns = t.Nanosecond();
  // 120000000 ns prints as .12. The test for zero also guarantees a non-zero digit, without which
  // the trimming loop would run off the front of frac.
  if (ns != 0) {
    char frac[9];
    for (int k = 8; k >= 0; k--) {
      frac[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    size_t len = 9;
    while (frac[len - 1] == '0') len--;
    out.push_back('.');
    out.append(frac, len);
  }
  out.push_back('Z');
}

// The returned view points into in or into scratch, so it is good only while both stay alive and
// unchanged.
std::pair<int, std::string_view> ParseAndRemoveLogLevel(std::string_view in, std::string& scratch) {
  // A line that starts as a JSON object is left alone, since a marker in it may be part of a
  // string value.
  if (in.empty() || in[0] == '{') return {0, in};
  if (in.find("[v") == std::string_view::npos) return {0, in};
  auto removeAll = [&](std::string_view marker) {
    scratch.clear();
    size_t i = 0;
    for (;;) {
      size_t k = in.find(marker, i);
      if (k == std::string_view::npos) break;
      scratch.append(in.data() + i, k - i);
      i = k + marker.size();
    }
    scratch.append(in.data() + i, in.size() - i);
    return std::string_view(scratch);
  };
  // The first marker kind found decides: a line holding both kinds is level 1 and keeps its "[v2]
  // ". Each copy of the chosen marker is removed, wherever it stands.
  if (in.find("[v1] ") != std::string_view::npos) return {1, removeAll("[v1] ")};
  if (in.find("[v2] ") != std::string_view::npos) return {2, removeAll("[v2] ")};
  // The length is given explicitly because the marker contains a NUL byte, at which a plain
  // literal would end.
  static constexpr std::string_view kJSONMarker("[v\0JSON]", 8);
  size_t k = in.find(kJSONMarker);
  if (k != std::string_view::npos) {
    std::string_view rest = in.substr(k + kJSONMarker.size());
    // The digit after the marker is the level and what follows it is the text; whatever stood
    // before the marker is dropped. A digit with nothing after it does not count, and the line
    // then stays whole at level 0.
    if (rest.size() >= 2 && rest[0] >= '0' && rest[0] <= '9') return {rest[0] - '0', rest.substr(1)};
  }
  return {0, in};
}

}  // namespace detail

void AppendMetadata(std::string& out, const Metadata& md) {
  bool haveLogvell = !md.skipClientTime || md.procID != 0 || md.procSeq != 0 || !md.errDetail.empty() ||
                     !md.errBadData.empty();
  if (haveLogvell) {
    out += "\"logvell\":{";
    if (!md.skipClientTime) {
      out += "\"client_time\":\"";
      detail::AppendRFC3339Nano(out, md.now);
      out += "\",";
    }
    if (md.procID != 0) {
      out += "\"proc_id\":";
      AppendUint(out, md.procID);
      out.push_back(',');
    }
    if (md.procSeq != 0) {
      out += "\"proc_seq\":";
      AppendUint(out, md.procSeq);
      out.push_back(',');
    }
    if (!md.errDetail.empty() || !md.errBadData.empty()) {
      out += "\"error\":{";
      if (!md.errDetail.empty()) {
        out += "\"detail\":";
        detail::AppendTruncatedString(out, md.errDetail, SIZE_MAX);
        out.push_back(',');
      }
      if (!md.errBadData.empty()) {
        out += "\"bad_data\":";
        // Pasted in unescaped, so it has to be a complete JSON value already, without line feeds.
        // AppendTextOrJSONLocked passes either a quoted string or a value taken from a validated
        // object.
        out += md.errBadData;
        out.push_back(',');
      }
      TrimRight(out, [](char c) { return c == ','; });
      out += "},";
    }
    TrimRight(out, [](char c) { return c == ','; });
    out += "},";
  }
  if (!md.metrics.empty()) {
    out += "\"metrics\":\"";
    // Copied between the quotes without escaping, so MetricsDelta has to return text that is
    // already valid inside a JSON string.
    out += md.metrics;
    out += "\",";
  }
  // Level 0 writes no member, and the upper bound keeps the value to the single digit pushed
  // below.
  if (md.level >= 1 && md.level <= 9) {
    out += "\"v\":";
    out.push_back(static_cast<char>('0' + md.level));
    out.push_back(',');
  }
}

void AppendTextRecord(std::string& out, Metadata md, std::string_view text) {
  out.push_back('{');
  AppendMetadata(out, md);
  if (text.empty()) {
    // The metadata ends with a comma that would now stand before the closing brace.
    TrimRight(out, [](char c) { return c == ','; });
  } else {
    out += "\"text\":";
    detail::AppendTruncatedString(out, text, kMaxTextSize);
  }
  out += "}\n";
}

void Logger::AppendTextOrJSONLocked(std::string& out, int level, std::string_view text) {
  // Counted before the record is stored, so a record that gets lost leaves a gap in the numbers.
  // The first value is 1, because AppendMetadata leaves out a procSeq of 0.
  if (includeProcSequence_) procSequence_++;
  Metadata md;
  md.skipClientTime = skipClientTime_;
  if (!skipClientTime_) md.now = clock_->Now();
  md.procID = procID_;
  md.procSeq = includeProcSequence_ ? procSequence_ : 0;
  md.level = level;

  // Anything that is not a strict JSON object becomes a text record, including an object with
  // leading white space. Only this path asks for the metrics delta.
  if (text.empty() || text[0] != '{' || !json::ValidStrict(text)) {
    if (metricsDelta_) md.metrics = metricsDelta_();
    AppendTextRecord(out, md, text);
    return;
  }
  // Declared out here because md.errBadData is only a view of it and is read later, in
  // AppendMetadata.
  std::string badData;
  if (text.size() > maxUploadSize_) {
    md.errDetail = Sprintf("entry too large: %d bytes", text.size());
    detail::AppendTruncatedString(badData, text, maxUploadSize_ / 6);
    md.errBadData = badData;
    out.push_back('{');
    AppendMetadata(out, md);
    TrimRight(out, [](char c) { return c == ','; });
    out += "}\n";
    return;
  }
  // The object's own "v" stays; a level from the line's prefix would make it a second member.
  if (md.level != 0 && FindMember(text, "v").found) md.level = 0;
  Member lm = FindMember(text, "logvell");
  if (lm.found) {
    md.errDetail = "duplicate logvell member";
    std::string_view v = text.substr(lm.valueStart, lm.valueLen);
    while (!v.empty() && IsTrimByte(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsTrimByte(v.back())) v.remove_suffix(1);
    // Line feeds inside the value are white space; the record must stay one line.
    AppendWithoutLF(badData, v);
    md.errBadData = badData;
  }
  out.push_back('{');
  AppendMetadata(out, md);
  if (!lm.found) {
    AppendWithoutLF(out, text.substr(1));
  } else {
    // Cuts the caller's member out. For {"a":1,"logvell":2,"b":3} this appends "a":1 and a comma,
    // the trim drops that comma, and the rest starts with the comma before "b". A member in first
    // place works alike, with the metadata's comma trimmed instead.
    AppendWithoutLF(out, text.substr(1, lm.nameStart - 1));
    TrimRight(out, IsTrimByte);
    AppendWithoutLF(out, text.substr(lm.valueStart + lm.valueLen));
  }
  TrimRight(out, IsSpace);
  if (!out.empty()) out.pop_back();  // the input's closing brace
  // Removes the comma after the metadata when the input object was empty or had no other member.
  TrimRight(out, IsTrimByte);
  out += "}\n";
}

Result<size_t> Logger::SendLocked(std::string_view record, size_t inputLen) {
  Taps& taps = TheTaps();
  if (taps.count.load(std::memory_order_acquire) > 0) {
    MutexLock lk(taps.mu);
    // A tap whose queue is full misses the record instead of holding up the writer. Taps come
    // before the disabled test, so they receive records that are not stored.
    for (auto& [_, q] : taps.set) (void)q.TrySend(std::string(record));
  }
  if (gDisabled.load(std::memory_order_acquire) || disabled_.load(std::memory_order_acquire)) return size_t{0};
  auto res = buffer_->Write(record);
  if (!res && Is(res.err(), filch::ErrLineTooLong())) {
    // Lost anyway; a short record at least tells the reader that something was.
    std::string small = "{";
    Metadata md;
    md.skipClientTime = skipClientTime_;
    if (!skipClientTime_) md.now = clock_->Now();
    md.errDetail = Sprintf("entry too large: %d bytes", inputLen);
    AppendMetadata(small, md);
    TrimRight(small, [](char c) { return c == ','; });
    small += "}\n";
    // Replaces the first result, so the caller sees success once the short record is stored.
    res = buffer_->Write(small);
  }
  // Reached after a failed write too: a full buffer needs the upload task to wake and make room.
  Duration delay = flushDelayFn_ ? flushDelayFn_() : std::chrono::seconds(2);
  if (delay <= Duration::zero()) {
    TryDrainWake();
  } else if (!flushPending_.exchange(true, std::memory_order_acq_rel)) {
    if (!flushTimerMade_) {
      flushTimer_ = clock_->AfterFunc(delay, [this] { TryDrainWake(); });
      flushTimerMade_ = true;
    } else {
      flushTimer_.Reset(delay);
    }
  }
  return res;
}

void Logger::TryDrainWake() {
  // Cleared before the wake is sent, so a write arriving from here on arms the timer again instead
  // of relying on a wake that may already be used up.
  flushPending_.store(false, std::memory_order_release);
  if (debugWakes()) {
    // Goes straight to descriptor 2: with a zero delay this runs under writeLock_, which Write
    // would try to take again. The channel holds one wake, so a failed send means one is already
    // waiting.
    std::string line = Sprintf("logvell: try drain wake, numHTTP: %d\n", httpDoCalls_.load());
    (void)!::write(2, line.data(), line.size());
  }
  (void)drainWake_.TrySend(true);
}

void Logger::StartFlush() { TryDrainWake(); }

void Logger::Echo(std::string_view text) {
  // Compares pointers, which works because DiscardWriter returns the same object each time.
  if (!stderr_ || stderr_ == DiscardWriter()) return;
  (void)net::WriteString(*stderr_, text);
}

Result<size_t> Logger::Write(std::string_view line) {
  if (line.empty()) return size_t{0};
  // Backs the text view until the end of this call. One per thread, because parsing happens before
  // writeLock_ is taken.
  thread_local std::string scratch;
  auto [level, text] = detail::ParseAndRemoveLogLevel(line, scratch);
  if (stderr_ && stderr_ != DiscardWriter() && level <= stderrLevel_.load(std::memory_order_relaxed)) {
    if (text.empty() || text.back() != '\n') {
      std::string withLF(text);
      withLF.push_back('\n');
      Echo(withLF);
    } else {
      Echo(text);
    }
  }
  MutexLock lk(writeLock_);
  writeBuf_.clear();
  AppendTextOrJSONLocked(writeBuf_, level, text);
  auto res = SendLocked(writeBuf_, text.size());
  // One huge line should not pin its memory for the life of the logger, so a grown buffer is
  // swapped for a small one.
  if (writeBuf_.capacity() > 64 * 1024) {
    std::string fresh;
    fresh.reserve(4096);
    writeBuf_.swap(fresh);
  }
  if (!res) return res.err();
  // Reports the caller's length, marker included, as a writer is expected to, and not the size of
  // the record.
  return line.size();
}

hollin::Logf Logger::AsLogf() {
  // The function holds a plain pointer to this logger and must not be called after the logger is
  // gone.
  return hollin::Logf([this](std::string_view format, std::span<const FmtArg> args) {
    (void)Write(VSprintf(format, args));
  });
}

void InitUploadKnobs();

void Init() {
  debugWakes.Register();
  InitUploadKnobs();
}

void Disable() { gDisabled.store(true, std::memory_order_release); }
bool ProcessDisabled() { return gDisabled.load(std::memory_order_acquire); }

std::function<void()> RegisterLogTap(Chan<std::string> q) {
  Taps& taps = TheTaps();
  set::Handle h;
  {
    MutexLock lk(taps.mu);
    h = taps.set.Add(std::move(q));
    taps.count.fetch_add(1, std::memory_order_acq_rel);
  }
  return [h] {
    Taps& t = TheTaps();
    MutexLock lk(t.mu);
    // Makes a second call of the returned function harmless; without it count would drop below the
    // size of set.
    if (!t.set.Contains(h)) return;
    t.set.Delete(h);
    t.count.fetch_sub(1, std::memory_order_acq_rel);
  };
}

// ---- buffers ----

namespace {

class MemoryBuffer final : public Buffer {
 public:
  explicit MemoryBuffer(size_t n) : cap_(n) {}

  Result<bool> TryReadLine(std::string& out) override {
    MutexLock lk(mu_);
    if (held_) {
      out += *held_;
      held_.reset();
      return true;
    }
    if (q_.empty()) return false;
    Entry e = std::move(q_.front());
    q_.pop_front();
    // dropped tells how many records were refused just before this one. With room for two, store A
    // and B, refuse C and D, read A, store E: the reader then gets B, the note with 2, and E. The
    // note takes a call of its own, so E waits in held_.
    if (e.dropped == 0) {
      out += e.rec;
      return true;
    }
    AppendSprintf(out, "----------- %d logs dropped ----------", e.dropped);
    held_ = std::move(e.rec);
    return true;
  }

  Result<size_t> Write(std::string_view record) override {
    // Copied before the lock is taken, to keep the allocation out of the critical section.
    std::string copy(record);
    MutexLock lk(mu_);
    if (q_.size() >= cap_) {
      dropped_++;
      static const Error& full = *new Error(NewError("logvell: buffer full"));
      return full;
    }
    // Hands the count of refused records to the next accepted one, so losses are reported only
    // once a later write succeeds.
    q_.push_back(Entry{std::move(copy), dropped_});
    dropped_ = 0;
    return record.size();
  }

 private:
  struct Entry {
    std::string rec;
    int64_t dropped;
  };
  const size_t cap_;
  Mutex mu_;
  std::deque<Entry> q_ HOLLIN_GUARDED_BY(mu_);
  int64_t dropped_ HOLLIN_GUARDED_BY(mu_) = 0;
  std::optional<std::string> held_ HOLLIN_GUARDED_BY(mu_);
};

class FilchAdapter final : public Buffer {
 public:
  explicit FilchAdapter(std::shared_ptr<filch::Filch> f) : f_(std::move(f)) {}
  Result<bool> TryReadLine(std::string& out) override { return f_->TryReadLine(out); }
  Result<size_t> Write(std::string_view record) override { return f_->Write(record); }

 private:
  std::shared_ptr<filch::Filch> f_;
};

class Discarder final : public net::Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
};

class StderrWriter final : public net::Writer {
 public:
  Result<size_t> Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    // write may take only part of the data or be interrupted by a signal, so it is repeated until
    // all is out or a real error occurs.
    while (done < p.size()) {
      ssize_t n = ::write(2, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoErr(errno, "write");
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

}  // namespace

BufferPtr NewMemoryBuffer(size_t n) { return std::make_shared<MemoryBuffer>(n); }
BufferPtr FilchBuffer(std::shared_ptr<filch::Filch> f) { return std::make_shared<FilchAdapter>(std::move(f)); }

std::shared_ptr<net::Writer> DiscardWriter() {
  static auto* w = new std::shared_ptr<net::Writer>(std::make_shared<Discarder>());
  return *w;
}

std::shared_ptr<net::Writer> StderrWriterPtr() {
  static auto* w = new std::shared_ptr<net::Writer>(std::make_shared<StderrWriter>());
  return *w;
}

}  // namespace hollin::logvell
