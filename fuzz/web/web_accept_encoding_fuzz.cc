// Accept-Encoding negotiation and cookie reading over arbitrary header text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/cookie.h"
#include "cvweb/compserve/compserve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  (void)hollin::compserve::negotiate(s, hollin::compserve::DefaultEncodings());
  (void)hollin::compserve::parseAcceptEncoding(s);
  hollin::http::Request r;
  r.Header.Set("Cookie", s);
  (void)hollin::http::ReadCookie(r, "CV-Web-Session");
  return 0;
}
