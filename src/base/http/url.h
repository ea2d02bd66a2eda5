// URLs as RFC 3986 describes them, with the platform's parsing rules and text forms.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hollin::http {

struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  std::string String() const;  // escaped "user:pass"
  bool operator==(const Userinfo&) const = default;
};

// Query parameters: keys map to their values in order of appearance; Encode sorts keys.
class Values {
 public:
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return m_.count(std::string(key)) > 0; }
  const std::vector<std::string>* All(std::string_view key) const;
  // "a=1&b=2", keys sorted, values escaped as in a query.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& raw() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};
// Parses "a=1&b=2"; a malformed pair is skipped and reported as the error after the rest parsed.
Result<Values> ParseQuery(std::string_view query);

struct URL {
  std::string Scheme;
  std::string Opaque;  // encoded opaque data
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port (brackets kept for IPv6)
  std::string Path;  // decoded
  std::string RawPath;  // encoded path hint, set when the default encoding differs
  bool ForceQuery = false;
  std::string RawQuery;  // encoded, without '?'
  std::string Fragment;  // decoded
  std::string RawFragment;

  // An absolute or relative URL. Errors read `parse "x": <reason>`.
  static Result<URL> Parse(std::string_view raw);
  // A request target: an absolute URL or an absolute path, no fragment.
  static Result<URL> ParseRequestURI(std::string_view raw);

  std::string String() const;
  // The host without port or brackets.
  std::string Hostname() const;
  // The port, "" when absent.
  std::string Port() const;
  // "path?query" (or the opaque form) as sent in a request line; "/" for an empty path.
  std::string RequestURI() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  Values Query() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // ref resolved against this URL (RFC 3986, section 5.2).
  URL ResolveReference(const URL& ref) const;
  // The text with the password replaced by "xxxxx".
  std::string Redacted() const;
  bool operator==(const URL&) const = default;
};

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace hollin::http
