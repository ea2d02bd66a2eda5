/*
 * Splits URL text into decoded fields, writes them back, resolves references and handles query
 * strings. Parsing and writing go through the same Mode, which says which characters may stand
 * unescaped in each part. Paths and fragments are stored decoded, and the raw text is kept beside
 * them only where default escaping would not reproduce it. The writers use that raw text only as
 * long as it still decodes to the stored field, so a caller may change the decoded field alone.
 */
#include "base/http/url.h"

#include <algorithm>

namespace hollin::http {

namespace {

enum Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that IsHex has accepted; other characters give a meaningless number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides by place as well as by character. A '/' stands bare in a whole path but becomes "%2F"
// inside a single segment, and '&' is escaped in a query component, where it would separate pairs,
// but not in a path.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == kHost || mode == kZone) {
    // Brackets and colons have to stay as they are in a host, since they carry IPv6 literals and
    // the port.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case kPath: return c == '?';
        case kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case kQueryComponent: return true;
        case kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (mode == kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Works on single bytes, so a two-byte UTF-8 character yields two escapes. The unsigned type
  // matters: a byte of 0xC3 gives the indexes 12 and 3, hence "%C3", while a negative char would
  // index outside the table.
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += char(c);
    } else if (c == ' ' && mode == kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it. "%4" at the end of the text or "%zz" is an error that
      // quotes at most three characters, so the message never reads past the input.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return NewError("invalid URL escape \"" + bad + "\"");
      }
      // In a host, escapes are for non-ASCII bytes only, and "%25" in a zone.
      if (mode == kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      char v = char(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      out += v;
      i += 2;
    } else if (c == '+') {
      // '+' means a space only in a query component. In a path, host or password it is an ordinary
      // character.
      out += mode == kQueryComponent ? ' ' : '+';
    } else {
      // Bytes from 0x80 up are let through, so host names may hold raw UTF-8, while ASCII
      // characters such as a space are refused.
      if ((mode == kHost || mode == kZone) && uint8_t(c) < 0x80 && ShouldEscape(uint8_t(c), mode)) {
        return NewError("invalid character \"" + std::string(1, c) + "\" in host name");
      }
      out += c;
    }
  }
  return out;
}

// Takes the port together with its colon. Nothing at all passes, and so does ":" alone; ":80"
// passes and ":8a" does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool HasCTL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

Error ParseError(std::string_view raw, const std::string& why) {
  return NewError("parse \"" + std::string(raw) + "\": " + why);
}

// Returns the decoded host with brackets and port still in place; Hostname() and Port() take them
// apart later. The port is checked on the raw text, before decoding.
Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // In a bracketed host only what follows the last ']' can be a port, so the colons of an IPv6
    // address are not mistaken for one.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return NewError("invalid port \"" + std::string(colonPort) + "\" after host");
    // A zone ("%25eth0") inside the brackets is unescaped on its own rules.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), kHost);
      if (!h1.ok()) return h1.err();
      // "[fe80::1%25eth0]:80" is decoded in three pieces, "[fe80::1", "%25eth0" and "]:80", and
      // joined to "[fe80::1%eth0]:80".
      auto h2 = Unescape(host.substr(zone, i - zone), kZone);
      if (!h2.ok()) return h2.err();
      auto h3 = Unescape(host.substr(i), kHost);
      if (!h3.ok()) return h3.err();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return NewError("invalid port \"" + std::string(colonPort) + "\" after host");
  }
  return Unescape(host, kHost);
}

bool ValidUserinfo(std::string_view s) {
  static const std::string_view ok = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (ok.find(char(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

Error ParseAuthority(std::string_view authority, URL& u) {
  // The last '@' ends the user information, so in "u:p@q@h" the host is "h" and the rest is
  // "u:p@q".
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.err();
  u.Host = *host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return NewError("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon separates name and password, so "a:b:c" is the name "a" with the password
  // "b:c".
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), kUserPassword);
  if (!name.ok()) return name.err();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pw = Unescape(userinfo.substr(colon + 1), kUserPassword);
    if (!pw.ok()) return pw.err();
    ui.password = *pw;
    // Tells "u:@h", which has an empty password, from "u@h", which has none, so that writing the
    // URL back gives the same form.
    ui.passwordSet = true;
  }
  u.User = ui;
  return {};
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, kPath);
  if (!path.ok()) return path.err();
  u.Path = *path;
  // "/a%20b" is what default escaping produces from "/a b", so RawPath stays empty. "/a%2Fb"
  // decodes to "/a/b", which would be written differently, so the original text is kept.
  u.RawPath = Escape(u.Path, kPath) == p ? "" : std::string(p);
  return {};
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// With viaRequest set, text without a scheme must start with '/', or be "*", and a leading "//"
// stays part of the path. Otherwise relative references are accepted and "//host" names an
// authority.
Result<URL> ParseNoFragment(std::string_view raw, bool viaRequest) {
  if (HasCTL(raw)) return NewError("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return NewError("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // Digits and these signs may appear in a scheme but not start it. The search stops at any
    // other character, so "a/b:c" has no scheme and is read as a path.
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return NewError("missing protocol scheme");
      u.Scheme = std::string(raw.substr(0, i));
      for (char& ch : u.Scheme) ch = char(tolower(uint8_t(ch)));
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // After a scheme, text that does not begin with '/' is kept undivided: "mailto:x" gives the
    // opaque part "x", with no host or path.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return NewError("invalid URI for request");
    std::string_view seg = rest.substr(0, rest.find('/'));
    // Refuses "1a:b", for example, where the colon would otherwise look like the end of a scheme.
    // String() puts "./" in front of such a path for the same reason.
    if (seg.find(':') != std::string_view::npos) {
      return NewError("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || (!viaRequest && rest.substr(0, 3) != "///")) && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view after = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (Error e = ParseAuthority(authority, u)) return e;
    rest = after;
  }
  if (Error e = SetPath(u, rest)) return e;
  return u;
}

// Joins two escaped paths and removes the dot segments. From "/a/b/c" and "../d" the joined text
// is "/a/b/../d"; the loop builds "//a/b", cuts it back to "//a" at ".." and ends with "//a/d",
// which loses its extra slash and becomes "/a/d".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to remove, so a surplus ".." has no effect: "/../../x" gives "/x".
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final "." or ".." names a directory, so the result ends in a slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst = dst.substr(1);
  return dst;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username, kUserPassword);
  if (passwordSet) s += ":" + Escape(password, kUserPassword);
  return s;
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() || it->second.empty() ? std::string() : it->second[0];
}
void Values::Set(std::string_view key, std::string value) { m_[std::string(key)] = {std::move(value)}; }
void Values::Add(std::string_view key, std::string value) { m_[std::string(key)].push_back(std::move(value)); }
void Values::Del(std::string_view key) { m_.erase(std::string(key)); }
const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += ek + "=" + QueryEscape(v);
    }
  }
  return out;
}

// Goes through all pairs but reports the first error instead of a partial result. Query() makes
// its own pass when it wants the good pairs regardless.
Result<Values> ParseQuery(std::string_view query) {
  Values v;
  Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (kv.find(';') != std::string_view::npos) {
      if (!first) first = NewError("invalid semicolon separator in query");
      continue;
    }
    if (kv.empty()) continue;
    size_t eq = kv.find('=');
    auto key = QueryUnescape(kv.substr(0, eq));
    // A pair without '=' is a key with an empty value, so "a&b=1" yields "a" with "" and "b" with
    // "1".
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
    if (!key.ok() || !val.ok()) {
      if (!first) first = key.ok() ? val.err() : key.err();
      continue;
    }
    v.Add(*key, *val);
  }
  if (first) return first;
  return v;
}

Result<URL> URL::Parse(std::string_view raw) {
  // The fragment is cut off first, so a '?' after the '#' belongs to the fragment and does not
  // start a query.
  size_t hash = raw.find('#');
  auto u = ParseNoFragment(raw.substr(0, hash), false);
  if (!u.ok()) return ParseError(raw, u.err().Message());
  if (hash != std::string_view::npos) {
    std::string_view frag = raw.substr(hash + 1);
    auto f = Unescape(frag, kFragment);
    if (!f.ok()) return ParseError(raw, f.err().Message());
    u->Fragment = *f;
    u->RawFragment = Escape(*f, kFragment) == frag ? "" : std::string(frag);
  }
  return u;
}

Result<URL> URL::ParseRequestURI(std::string_view raw) {
  auto u = ParseNoFragment(raw, true);
  if (!u.ok()) return ParseError(raw, u.err().Message());
  return u;
}

std::string URL::EscapedPath() const {
  // RawPath is only a hint. It is used if it is validly escaped and still decodes to Path; after a
  // change of Path alone it no longer matches, and the default escaping applies.
  if (!RawPath.empty() && ValidEncoded(RawPath, kPath)) {
    auto p = Unescape(RawPath, kPath);
    if (p.ok() && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, kFragment)) {
    auto f = Unescape(RawFragment, kFragment);
    if (f.ok() && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) buf += Scheme + ":";
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) {
        buf += "//";
        authority = true;
      }
      if (User) buf += User->String() + "@";
      if (!Host.empty()) buf += Escape(Host, kHost);
    }
    std::string path = EscapedPath();
    // A relative path after a host needs a slash, or its first segment would run into the host
    // name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    // Without an authority, a path starting with "//" would read back as one.
    if (!authority && path.starts_with("//")) buf += "/.";
    if (buf.empty()) {
      // With nothing written before it, a path like "a:b" would read back as the scheme "a", so it
      // is written as "./a:b".
      std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      if (seg.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) buf += "?" + RawQuery;
  if (!Fragment.empty()) buf += "#" + EscapedFragment();
  return buf;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  // The text after the last colon is cut off only if it could be a port. "[::1]" therefore stays
  // whole, because ":1]" is no port, and loses just its brackets; "[::1]:80" also gives "::1".
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host = Host;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) return std::string(host.substr(colon + 1));
  return "";
}

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    // A request line cannot have an empty target, so a URL with no path asks for "/".
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) result += "?" + RawQuery;
  return result;
}

Values URL::Query() const {
  auto v = ParseQuery(RawQuery);
  if (v.ok()) return *v;
  // Keep what parsed, as the platform does.
  Values out;
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (kv.empty() || kv.find(';') != std::string_view::npos) continue;
    size_t eq = kv.find('=');
    auto key = QueryUnescape(kv.substr(0, eq));
    auto val = QueryUnescape(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
    if (key.ok() && val.ok()) out.Add(*key, *val);
  }
  return out;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // A reference with its own scheme, host or user takes nothing more from the base; only its dot
  // segments are removed.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    (void)SetPath(url, ResolvePath(ref.EscapedPath(), ""));  // joins escaped paths: cannot fail
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  url.Host = Host;
  url.User = User;
  (void)SetPath(url, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

std::string URL::Redacted() const {
  URL u = *this;
  // Works on a copy, so the URL itself keeps its password. The user name stays visible, and a URL
  // without a password is written unchanged.
  if (u.User && u.User->passwordSet) u.User->password = "xxxxx";
  return u.String();
}

std::string QueryEscape(std::string_view s) { return Escape(s, kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, kQueryComponent); }
// Escapes for one path segment, so "a/b" becomes "a%2Fb" and cannot add a level to the path it is
// put into.
std::string PathEscape(std::string_view s) { return Escape(s, kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, kPathSegment); }

}  // namespace hollin::http
