#include "base/http/mux.h"

#include <algorithm>
#include <set>

namespace hollin::http {

namespace {

enum class SegKind { kLiteral, kWild, kMulti, kEnd };

int Rank(SegKind k) {
  switch (k) {
    case SegKind::kLiteral: return 4;
    case SegKind::kEnd: return 3;
    case SegKind::kWild: return 2;
    case SegKind::kMulti: return 1;
  }
  return 0;
}

struct Seg {
  SegKind kind;
  std::string text;  // literal text or wildcard name
};

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

std::string StripHostPort(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end != std::string_view::npos) return std::string(host.substr(1, end - 1));
  }
  size_t colon = host.rfind(':');
  return std::string(host.substr(0, colon));
}

}  // namespace

struct ServeMux::Pattern {
  std::string text;
  std::string method;
  std::string host;
  std::vector<Seg> segs;
  HandlerPtr handler;

  bool MethodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Matches the path segments, filling the wildcard values.
  bool MatchPath(const std::vector<std::string>& path, std::vector<std::pair<std::string, std::string>>* values) const {
    size_t i = 0;
    for (const Seg& s : segs) {
      switch (s.kind) {
        case SegKind::kLiteral:
          if (i >= path.size() || path[i] != s.text) return false;
          i++;
          break;
        case SegKind::kWild:
          if (i >= path.size() || path[i].empty()) return false;
          if (values) values->emplace_back(s.text, path[i]);
          i++;
          break;
        case SegKind::kMulti: {
          if (i >= path.size()) return false;
          std::string rest;
          for (size_t j = i; j < path.size(); j++) rest += (j > i ? "/" : "") + path[j];
          if (values && !s.text.empty()) values->emplace_back(s.text, rest);
          return true;
        }
        case SegKind::kEnd:
          return i + 1 == path.size() && path[i].empty();
      }
    }
    return i == path.size();
  }

  // Whether this pattern is more specific than o (both matching the same request).
  bool MoreSpecific(const Pattern& o) const {
    if (!host.empty() != !o.host.empty()) return !host.empty();
    size_t n = std::max(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; i++) {
      int a = i < segs.size() ? Rank(segs[i].kind) : 5;
      int b = i < o.segs.size() ? Rank(o.segs[i].kind) : 5;
      if (a != b) return a > b;
    }
    if (!method.empty() != !o.method.empty()) return !method.empty();
    return false;
  }

  // The same set of requests, whatever the wildcard names.
  bool SameShape(const Pattern& o) const {
    if (method != o.method || host != o.host || segs.size() != o.segs.size()) return false;
    for (size_t i = 0; i < segs.size(); i++) {
      if (segs[i].kind != o.segs[i].kind) return false;
      if (segs[i].kind == SegKind::kLiteral && segs[i].text != o.segs[i].text) return false;
    }
    return true;
  }
};

namespace {

std::shared_ptr<ServeMux::Pattern> ParsePattern(std::string_view s) {
  auto p = std::make_shared<ServeMux::Pattern>();
  p->text = std::string(s);
  std::string_view rest = s;
  size_t sp = rest.find_first_of(" \t");
  size_t slash = rest.find('/');
  if (sp != std::string_view::npos && (slash == std::string_view::npos || sp < slash)) {
    p->method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    for (char c : p->method) {
      if (c <= ' ' || c >= 0x7f) Fatal("http: invalid method in pattern " + p->text);
    }
  }
  slash = rest.find('/');
  if (slash == std::string_view::npos) Fatal("http: host/path missing / in pattern " + p->text);
  p->host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash);
  std::vector<std::string> parts = SplitPath(path);
  std::set<std::string> names;
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& part = parts[i];
    bool last = i + 1 == parts.size();
    if (part.empty()) {
      if (!last) Fatal("http: empty segment in pattern " + p->text);
      p->segs.push_back({SegKind::kMulti, ""});  // a trailing slash: the subtree
      continue;
    }
    if (part.front() == '{' && part.back() == '}') {
      std::string name = part.substr(1, part.size() - 2);
      if (name == "$") {
        // "{$}" stands for the empty segment after a trailing slash.
        if (!last) Fatal("http: {$} not at end in pattern " + p->text);
        p->segs.push_back({SegKind::kEnd, ""});
        continue;
      }
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) {
        if (!last) Fatal("http: {...} wildcard not at end in pattern " + p->text);
        name.resize(name.size() - 3);
      }
      if (name.empty()) Fatal("http: empty wildcard in pattern " + p->text);
      if (!names.insert(name).second) Fatal("http: duplicate wildcard name in pattern " + p->text);
      p->segs.push_back({multi ? SegKind::kMulti : SegKind::kWild, name});
      continue;
    }
    if (part.find('{') != std::string::npos || part.find('}') != std::string::npos) {
      Fatal("http: bad wildcard segment in pattern " + p->text);
    }
    auto lit = PathUnescape(part);
    p->segs.push_back({SegKind::kLiteral, lit.ok() ? *lit : part});
  }
  return p;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> out;
  std::string_view rest = std::string_view(in).substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string s = "/";
  for (size_t i = 0; i < out.size(); i++) s += (i ? "/" : "") + std::string(out[i]);
  bool trailing = in.size() > 1 && (in.back() == '/' || (in.size() >= 2 && (in.substr(in.size() - 2) == "/." ||
                                                                            (in.size() >= 3 && in.substr(in.size() - 3) == "/.."))));
  if (trailing && s != "/") s += "/";
  return s;
}

std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

void ServeMux::Handle(std::string_view pattern, HandlerPtr h) {
  if (!h) Fatal("http: nil handler for pattern " + std::string(pattern));
  auto p = ParsePattern(pattern);
  p->handler = std::move(h);
  MutexLock l(mu_);
  for (const auto& q : patterns_) {
    if (q->SameShape(*p)) Fatal("http: pattern " + p->text + " conflicts with pattern " + q->text);
  }
  patterns_.push_back(std::move(p));
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  std::vector<std::shared_ptr<const Pattern>> pats;
  {
    MutexLock l(mu_);
    pats = patterns_;
  }
  if (r.RequestURI == "*") {
    if (r.ProtoAtLeast(1, 1)) w.Header().Set("Connection", "close");
    w.WriteHeader(StatusBadRequest);
    return;
  }
  std::string host = StripHostPort(r.Host);
  std::string path = r.URL.Path;
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(path);
    if (clean != path) {
      URL u;
      u.Path = clean;
      u.RawQuery = r.URL.RawQuery;
      Redirect(w, r, u.String(), StatusMovedPermanently);
      return;
    }
  }
  std::vector<std::string> segs = SplitPath(path);
  const Pattern* best = nullptr;
  std::set<std::string> allowed;
  bool anyPath = false;
  for (const auto& p : pats) {
    if (!p->host.empty() && p->host != host) continue;
    if (!p->MatchPath(segs, nullptr)) continue;
    anyPath = true;
    if (!p->MethodMatches(r.Method)) {
      if (!p->method.empty()) {
        allowed.insert(p->method);
        if (p->method == "GET") allowed.insert("HEAD");
      }
      continue;
    }
    if (!best || p->MoreSpecific(*best)) best = p.get();
  }
  if (!best) {
    if (anyPath && !allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", allow);
      ReplyError(w, "Method Not Allowed", StatusMethodNotAllowed);
      return;
    }
    // "/tree" when "/tree/" is a subtree: send the client there.
    if (r.Method != "CONNECT" && !path.empty() && path.back() != '/') {
      std::vector<std::string> withSlash = segs;
      withSlash.push_back("");
      for (const auto& p : pats) {
        if (!p->host.empty() && p->host != host) continue;
        if (!p->segs.empty() && p->segs.back().kind == SegKind::kMulti && p->segs.back().text.empty() &&
            p->segs.size() == withSlash.size() && p->MatchPath(withSlash, nullptr) && p->MethodMatches(r.Method)) {
          URL u;
          u.Path = path + "/";
          u.RawQuery = r.URL.RawQuery;
          Redirect(w, r, u.String(), StatusMovedPermanently);
          return;
        }
      }
    }
    NotFound(w, r);
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  best->MatchPath(segs, &values);
  for (auto& [k, v] : values) r.SetPathValue(k, v);
  r.Pattern = best->text;
  best->handler->ServeHTTP(w, r);
}

}  // namespace hollin::http
