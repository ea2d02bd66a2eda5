// Cookies: setting one on a reply, reading one from a request.
#pragma once

#include <string>
#include <string_view>

#include "base/http/server.h"
#include "base/time.h"

namespace hollin::http {

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  Time Expires;  // zero: a session cookie
  bool Secure = false;
  bool HttpOnly = false;
  http::SameSite SameSite = SameSite::Default;
  // The Set-Cookie value.
  std::string String() const;
};

// "http: named cookie not present".
const Error& ErrNoCookie();

// Adds a Set-Cookie header. A cookie with an invalid name is dropped.
void SetCookie(ResponseWriter& w, const Cookie& c);
// The value of the first cookie named name in the request's Cookie headers.
Result<std::string> ReadCookie(const Request& r, std::string_view name);

}  // namespace hollin::http
