/*
 * Serves seekable content over HTTP, with conditional requests, byte ranges and content type
 * detection. ServeContent first settles whether a 304 is enough, then the type, the size and the
 * ranges, and only then sends the status and copies the body. The helpers above it parse dates and
 * Range headers into plain integers and return failures as values, leaving the choice of reply to
 * ServeContent. All headers must be set before WriteHeader, and the content's seek position is
 * shared state that each step leaves where the next one needs it.
 */
#include "base/http/content.h"

#include <array>
#include <random>
#include <vector>

#include "base/fmt.h"
#include "base/strconv.h"

namespace hollin::http {
namespace {

// Takes digits only, so signs and spaces fail. The cap of 18 digits keeps the value below 10^18,
// which fits int64_t without an overflow check. On failure v may hold a partial value.
bool parseInt(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Holds a start and a length, while the header names the last byte inclusively: start 0, length
// 500 of 1234 gives "bytes 0-499/1234".
struct ByteRange {
  int64_t start, length;
  std::string contentRange(int64_t size) const {
    return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

// Whole means the header named no range at all, as in "bytes=,". Unsatisfiable covers malformed
// headers as well as ranges that all miss the content.
enum class RangeResult { Whole, Ranges, Unsatisfiable };

// Turns a Range header into ranges clipped to size, in the order asked for. With size 1000,
// "bytes=0-99,-50" gives {0,100} and {950,50}. One malformed entry rejects the whole header,
// whereas an entry beyond the end is just left out.
RangeResult parseRanges(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Unsatisfiable;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
      std::string_view a = TrimSpace(ra.substr(0, dash)), b = TrimSpace(ra.substr(dash + 1));
      int64_t start = 0, end = 0;
      ByteRange r{};
      if (a.empty()) {
        // "-n": the last n bytes.
        if (b.empty() || b[0] == '-' || !parseInt(b, end)) return RangeResult::Unsatisfiable;
        if (end == 0) {
          noOverlap = true;
        } else {
          if (end > size) end = size;
          r = {size - end, end};
          out.push_back(r);
        }
      } else {
        if (!parseInt(a, start)) return RangeResult::Unsatisfiable;
        // Remembered rather than refused at once, because another entry may still overlap: for
        // size 1000, "bytes=0-99,5000-" yields just the first.
        if (start >= size) {
          noOverlap = true;
        } else {
          if (b.empty()) {
            end = size - 1;
          } else {
            // The order is checked before clipping, so "5-2" is malformed, while "900-5000" of
            // 1000 bytes becomes 900-999.
            if (!parseInt(b, end) || start > end) return RangeResult::Unsatisfiable;
            if (end >= size) end = size - 1;
          }
          out.push_back({start, end - start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty()) return noOverlap ? RangeResult::Unsatisfiable : RangeResult::Whole;
  return RangeResult::Ranges;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March so that a leap day falls at the end, and grouped in eras of 400 years, each 146097 days
// long. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 is 0.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Whether the reply may skip the body: a GET or HEAD whose If-Modified-Since is not older than
// the content.
bool notModified(Request& r, Time modtime) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || modtime.IsZero() || modtime.Unix() <= 0) return false;
  auto t = ParseHTTPDate(ims);
  if (!t.ok()) return false;
  // Compared in whole seconds, since HTTP dates carry no fraction; a finer modtime would otherwise
  // look newer than the date sent for it.
  return modtime.Unix() <= t->Unix();
}

// If-Range by date: ranges apply only when it names the content's own time.
bool rangeApplies(Request& r, Time modtime) {
  std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return true;
  if (modtime.IsZero()) return false;
  auto t = ParseHTTPDate(ir);
  // An entity tag does not parse as a date, so it leads to the whole content being sent.
  return t.ok() && t->Unix() == modtime.Unix();
}

}  // namespace

// Expects the leading dot and ignores ASCII case. An unknown extension gives an empty string,
// which ServeContent takes as the cue to inspect the content itself.
std::string TypeByExtension(std::string_view ext) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  std::string e = ToLowerASCII(ext);
  for (const auto& [k, v] : kTypes) {
    if (k == e) return std::string(v);
  }
  return "";
}

// Accepts just the fixed 29-character form, so the fields can be cut out by position. The
// weekday's letters are not checked against the date.
Result<Time> ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return NewError("http: invalid date");
  }
  int64_t day, year, hh, mm, ss;
  if (!parseInt(s.substr(5, 2), day) || !parseInt(s.substr(12, 4), year) || !parseInt(s.substr(17, 2), hh) ||
      !parseInt(s.substr(20, 2), mm) || !parseInt(s.substr(23, 2), ss)) {
    return NewError("http: invalid date");
  }
  int64_t month = 0;
  for (size_t i = 0; i < kMonths.size(); i++) {
    if (kMonths[i] == s.substr(8, 3)) month = static_cast<int64_t>(i) + 1;
  }
  // Month 0 means that no name matched; the match is case-sensitive. Second 60 is let through for
  // leap seconds and counts as the first second of the next minute.
  if (month == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return NewError("http: invalid date");
  // The date in the example above is day 9075 plus 31777 seconds, that is 784111777.
  return Time::Unix(daysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss, 0).UTC();
}

// The content should be positioned at its start, since type detection reads before the first seek.
// A modtime that is zero or not after 1970 turns off both Last-Modified and the 304 reply.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, Time modtime, ReadSeeker& content) {
  if (!modtime.IsZero() && modtime.Unix() > 0) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
  if (notModified(r, modtime)) {
    Header& h = w.Header();
    // A 304 has no body, so headers the caller set to describe one are dropped.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
    return;
  }

  std::string ctype = w.Header().Get("Content-Type");
  // Tests presence, not value: a caller that set an empty type keeps it and nothing is detected.
  if (!w.Header().Has("Content-Type")) {
    size_t dot = name.rfind('.');
    size_t slash = name.rfind('/');
    // The dot must come after the last slash, so "v1.2/readme" has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
      ctype = TypeByExtension(name.substr(dot));
    }
    if (ctype.empty()) {
      std::array<uint8_t, 512> buf{};
      size_t n = 0;
      Error e = io::ReadFull(content, buf, &n);
      // Content shorter than 512 bytes ends in one of these two errors, and detection then works
      // on the n bytes read.
      if (e && e != io::ErrEOF() && e != io::ErrUnexpectedEOF()) {
        ReplyError(w, "seeker can't seek", 500);
        return;
      }
      ctype = DetectContentType(std::span<const uint8_t>(buf.data(), n));
      if (auto s = content.Seek(0, SeekStart); !s.ok()) {
        ReplyError(w, "seeker can't seek", 500);
        return;
      }
    }
    w.Header().Set("Content-Type", ctype);
  }

  // The size is the offset of the end; the seek back lets a full reply copy from byte 0.
  auto end = content.Seek(0, SeekEnd);
  if (!end.ok()) {
    ReplyError(w, "seeker can't seek", 500);
    return;
  }
  int64_t size = *end;
  if (auto s = content.Seek(0, SeekStart); !s.ok()) {
    ReplyError(w, "seeker can't seek", 500);
    return;
  }

  int code = 200;
  int64_t sendSize = size;
  std::vector<ByteRange> ranges;
  std::string rangeHeader = r.Header.Get("Range");
  if (!rangeHeader.empty() && rangeApplies(r, modtime)) {
    switch (parseRanges(rangeHeader, size, ranges)) {
      case RangeResult::Unsatisfiable:
        // Tells the client the actual size, so that it can ask again with a range that fits.
        w.Header().Set("Content-Range", Sprintf("bytes */%d", size));
        ReplyError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeResult::Whole:
        break;
      case RangeResult::Ranges: {
        int64_t sum = 0;
        for (const auto& br : ranges) sum += br.length;
        // Ranges that add up to more than the content are served as the whole content.
        if (sum > size) ranges.clear();
        break;
      }
    }
  }

  w.Header().Set("Accept-Ranges", "bytes");
  std::string boundary;
  if (ranges.size() == 1) {
    code = 206;
    sendSize = ranges[0].length;
    // Leaves the content at the range's start, where the single copy below begins.
    if (auto s = content.Seek(ranges[0].start, SeekStart); !s.ok()) {
      ReplyError(w, s.err().Message(), 416);
      return;
    }
    w.Header().Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    std::random_device rd;
    boundary = Sprintf("%08x%08x%08x", rd(), rd(), rd());
    sendSize = 0;
    // Adds up the exact size of the multipart body before anything is sent. The part heads must be
    // formatted just as in the sending loop below, or Content-Length will not match the body.
    for (size_t i = 0; i < ranges.size(); i++) {
      sendSize += static_cast<int64_t>(
          Sprintf("%s--%s\r\nContent-Range: %s\r\nContent-Type: %s\r\n\r\n", i ? "\r\n" : "", boundary,
                  ranges[i].contentRange(size), ctype)
              .size());
      sendSize += ranges[i].length;
    }
    sendSize += static_cast<int64_t>(Sprintf("\r\n--%s--\r\n", boundary).size());
    // Replaces the header only; ctype still holds the content's own type, which goes into each
    // part's head.
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, Content-Length included, but no body.
  if (r.Method == "HEAD") return;

  // Serves both the whole content and a single range, as the position and sendSize are already set
  // for either.
  if (ranges.size() <= 1) {
    (void)io::CopyN(w, content, sendSize);
    return;
  }
  for (size_t i = 0; i < ranges.size(); i++) {
    std::string head = Sprintf("%s--%s\r\nContent-Range: %s\r\nContent-Type: %s\r\n\r\n", i ? "\r\n" : "",
                               boundary, ranges[i].contentRange(size), ctype);
    // The status has already gone out, so a failure from here on can only cut the body short.
    if (io::WriteString(w, head)) return;
    if (!content.Seek(ranges[i].start, SeekStart).ok()) return;
    if (!io::CopyN(w, content, ranges[i].length).ok()) return;
  }
  (void)io::WriteString(w, Sprintf("\r\n--%s--\r\n", boundary));
}

}  // namespace hollin::http
