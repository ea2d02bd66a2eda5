/*
 * Stores header fields under one spelling of each name, and supplies the token search, date format
 * and status phrases used with them. The Header methods ask IsCanonical first and look such a key
 * up as it stands, which the map's transparent comparison allows without building a string; other
 * keys go through CanonicalHeaderKey. Both routes end at the same spelling, so readers and writers
 * agree whatever case the caller used. Keys put in through raw() skip this and are found by the
 * other methods only if their spelling is already canonical.
 */
#include "base/http/header.h"

#include <array>

#include "base/strconv.h"

namespace hollin::http {

namespace {

// Table of the bytes allowed in a header name, built at compile time. Bytes from 0x80 up stay
// false, so it must be indexed by an unsigned char.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[size_t(c)] = true;
  for (int c = 'a'; c <= 'z'; c++) t[size_t(c)] = true;
  for (int c = 'A'; c <= 'Z'; c++) t[size_t(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

}  // namespace

// The first letter and each letter after a hyphen become upper case, the rest lower:
// "x-REQUEST-id" gives "X-Request-Id". A single byte outside the token table returns the whole key
// unchanged, so "foo bar" stays as it is.
std::string CanonicalHeaderKey(std::string_view s) {
  // One pass to learn whether anything changes: most keys arrive canonical already.
  bool upper = true, changes = false;
  for (unsigned char c : s) {
    if (!kTokenBytes[c]) return std::string(s);
    if ((upper && c >= 'a' && c <= 'z') || (!upper && c >= 'A' && c <= 'Z')) changes = true;
    upper = c == '-';
  }
  std::string out(s);
  if (!changes) return out;
  upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

namespace {

// Whether CanonicalHeaderKey(s) is s; false may also mean "not known without the copy".
bool IsCanonical(std::string_view s) {
  // No token check is needed: a key with a non-token byte that passes here is one
  // CanonicalHeaderKey would return unchanged anyway. "foo bar" fails, and the slower route hands
  // it back as it was.
  bool upper = true;
  for (unsigned char c : s) {
    if ((upper && c >= 'a' && c <= 'z') || (!upper && c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// A one-value list that takes the value over: a braced list would copy it.
std::vector<std::string> One(std::string&& v) {
  std::vector<std::string> out;
  out.push_back(std::move(v));
  return out;
}

}  // namespace

std::string Header::Get(std::string_view key) const {
  auto* v = Values(key);
  return v && !v->empty() ? (*v)[0] : std::string();
}

// The pointer leads into the map and stays good as long as the entry does: Set and Add change the
// list in place, Del ends it. Null means the key is absent.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = IsCanonical(key) ? m_.find(key) : m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  if (IsCanonical(key)) {
    if (auto it = m_.find(key); it != m_.end()) {
      it->second.clear();
      it->second.push_back(std::move(value));
      return;
    }
    m_.emplace(std::string(key), One(std::move(value)));
    return;
  }
  m_[CanonicalHeaderKey(key)] = One(std::move(value));
}

void Header::Add(std::string_view key, std::string value) {
  if (IsCanonical(key)) {
    if (auto it = m_.find(key); it != m_.end()) {
      it->second.push_back(std::move(value));
      return;
    }
    m_.emplace(std::string(key), One(std::move(value)));
    return;
  }
  // operator[] makes an empty list for a new key, so a first value and a later one take the same
  // path.
  m_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) {
  if (IsCanonical(key)) {
    if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
    return;
  }
  m_.erase(CanonicalHeaderKey(key));
}

// Each value is split at commas and the pieces trimmed, so "upgraded" does not match "upgrade". A
// null list, as Values gives for an absent key, contains nothing.
bool HeaderValuesContainToken(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  for (const auto& v : *values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (EqualFold(t, token)) return true;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return false;
}

std::string FormatHTTPDate(const Time& t) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text ends in a literal GMT, so the fields must come from the UTC form. Weekday is used as
  // an index with Sunday at 0, while Month counts from 1, hence the one subtracted.
  Time u = t.UTC();
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[size_t(u.Weekday())], u.Day(),
           months[size_t(u.Month() - 1)], u.Year(), u.Hour(), u.Minute(), u.Second());
  return buf;
}

// A code such as 299 falls to the default; RoundTrip tests for that empty text so that the status
// becomes "299" without a trailing space.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace hollin::http
