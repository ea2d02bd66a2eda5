/*
 * Turns a cookie into the text of a Set-Cookie header and finds a named cookie in a request. On
 * the way out, String checks the name, filters the value and appends the attributes that are set,
 * and SetCookie adds the result unless it is empty. On the way in, ReadCookie splits the Cookie
 * lines at semicolons and undoes the quoting that sanitizeValue may have added.
 */
#include "base/http/cookie.h"

namespace hollin::http {
namespace {

bool tokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={} \t").find(c) == std::string_view::npos;
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Drops bytes a cookie value may not hold.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\') out += c;
  }
  // A space or comma puts the whole value in quotes, and ReadCookie takes one such pair off again.
  // Quotes in the input were dropped above, so the added pair is the only one.
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const Error& ErrNoCookie() {
  static const Error& e = *new Error(NewError("http: named cookie not present"));
  return e;
}

std::string Cookie::String() const {
  // The empty string reports a bad name; SetCookie relies on it to add no header.
  if (!validName(Name)) return "";
  std::string s = Name + "=" + sanitizeValue(Value);
  if (!Path.empty()) s += "; Path=" + Path;
  if (!Domain.empty()) s += "; Domain=" + Domain;
  if (!Expires.IsZero()) s += "; Expires=" + FormatHTTPDate(Expires);
  if (HttpOnly) s += "; HttpOnly";
  if (Secure) s += "; Secure";
  switch (SameSite) {
    case SameSite::Default:
      break;
    case SameSite::Lax:
      s += "; SameSite=Lax";
      break;
    case SameSite::Strict:
      s += "; SameSite=Strict";
      break;
    case SameSite::None:
      s += "; SameSite=None";
      break;
  }
  return s;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

Result<std::string> ReadCookie(const Request& r, std::string_view name) {
  if (const auto* lines = r.Header.Values("Cookie")) {
    for (const auto& line : *lines) {
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view part = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        size_t eq = part.find('=');
        // A part without '=', such as the blank one after "a=1; ", is passed over. Names compare
        // case-sensitively.
        if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
        std::string_view val = trim(part.substr(eq + 1));
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        return std::string(val);
      }
    }
  }
  return ErrNoCookie();
}

}  // namespace hollin::http
