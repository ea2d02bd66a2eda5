// HTTP header maps with canonical keys ("content-type" is kept as "Content-Type"), status texts
// and the HTTP date format.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace hollin::http {

// "accept-encoding" -> "Accept-Encoding". Keys with a space or another byte that cannot be in a
// token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view s);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;
  Header(std::initializer_list<std::pair<std::string, std::string>> kv) {
    for (auto& [k, v] : kv) Add(k, v);
  }

  // The first value, "" when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // Access without canonicalising the key (for keys set that way on purpose).
  Map& raw() { return m_; }
  const Map& raw() const { return m_; }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  size_t Len() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  bool operator==(const Header&) const = default;

 private:
  Map m_;
};

// Whether a comma-separated header value list contains token (case-insensitive), as
// "Connection: keep-alive, Upgrade" contains "upgrade".
bool HeaderValuesContainToken(const std::vector<std::string>* values, std::string_view token);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(const Time& t);

// "OK" for 200, "" for codes without a text.
std::string_view StatusText(int code);

inline constexpr int StatusContinue = 100;
inline constexpr int StatusSwitchingProtocols = 101;
inline constexpr int StatusOK = 200;
inline constexpr int StatusCreated = 201;
inline constexpr int StatusAccepted = 202;
inline constexpr int StatusNoContent = 204;
inline constexpr int StatusPartialContent = 206;
inline constexpr int StatusMovedPermanently = 301;
inline constexpr int StatusFound = 302;
inline constexpr int StatusSeeOther = 303;
inline constexpr int StatusNotModified = 304;
inline constexpr int StatusTemporaryRedirect = 307;
inline constexpr int StatusPermanentRedirect = 308;
inline constexpr int StatusBadRequest = 400;
inline constexpr int StatusUnauthorized = 401;
inline constexpr int StatusForbidden = 403;
inline constexpr int StatusNotFound = 404;
inline constexpr int StatusMethodNotAllowed = 405;
inline constexpr int StatusRequestTimeout = 408;
inline constexpr int StatusConflict = 409;
inline constexpr int StatusGone = 410;
inline constexpr int StatusLengthRequired = 411;
inline constexpr int StatusPreconditionFailed = 412;
inline constexpr int StatusRequestEntityTooLarge = 413;
inline constexpr int StatusUnsupportedMediaType = 415;
inline constexpr int StatusExpectationFailed = 417;
inline constexpr int StatusTooManyRequests = 429;
inline constexpr int StatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int StatusInternalServerError = 500;
inline constexpr int StatusNotImplemented = 501;
inline constexpr int StatusBadGateway = 502;
inline constexpr int StatusServiceUnavailable = 503;
inline constexpr int StatusGatewayTimeout = 504;

}  // namespace hollin::http
