/*
 * Builds HTTP error replies, sets browser security headers and decides who may reach debug pages.
 * Protected wraps a handler so that AllowDebugAccess runs before it on each request; a matching
 * key header is enough by itself, and otherwise the caller's address decides. The trusted prefixes
 * are parsed once and kept for the life of the process, while the key file is read again for each
 * request that carries a key.
 */
#include "cvweb/cvweb.h"

#include <fstream>
#include <sstream>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/net/addr.h"
#include "envknob/envknob.h"
#include "net/cvaddr/cvaddr.h"

namespace hollin::cvweb {
namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parsed on the first call, so a bad entry is logged once and a later change of the variable has
// no effect.
const std::vector<netip::Prefix>& trustedCIDRs() {
  static const std::vector<netip::Prefix> v =
      parseTrustedCIDRs(envknob::RegisterString("CV_DEBUG_TRUSTED_CIDRS")(), StderrLogf());
  return v;
}

bool keyFileAllows(http::Request& r) {
  std::string key = r.Header.Get("Corvane-Debug-Key");
  // Tested first, so that a request without the header costs no file access.
  if (key.empty()) return false;
  std::string path = envknob::RegisterString("CV_DEBUG_KEY_PATH")();
  if (path.empty()) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  return debugKeyMatches(key, ss.str());
}

}  // namespace

Error MakeError(int code, std::string msg, Error cause) {
  return Error(std::make_shared<HTTPError>(code, std::move(msg), std::move(cause)));
}

void WriteHTTPError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (r.Context().Err()) return;
  const HTTPError* he = As<HTTPError>(err);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (he) {
    // Set after the defaults, so an HTTPError can replace Content-Type. That is why the type is
    // read back below before a newline is added: a JSON body, say, stays as it is.
    for (const auto& [k, v] : he->headers()) w.Header().Set(k, v);
  }
  w.WriteHeader(he ? he->status() : 500);
  std::string body = he ? he->Message() : err.Message();
  if (w.Header().Get("Content-Type").rfind("text/plain", 0) == 0) body += "\n";
  (void)io::WriteString(w, body);
}

void AddBrowserHeaders(http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  h.Set("Content-Security-Policy",
        "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; "
        "block-all-mixed-content; object-src 'none'");
  h.Set("X-Frame-Options", "DENY");
  h.Set("X-Content-Type-Options", "nosniff");
}

bool debugKeyMatches(std::string_view key, std::string_view fileContent) {
  std::string_view want = trimSpace(fileContent);
  // An empty or blank file must match nothing, not even an empty key.
  if (want.empty()) return false;
  // Hashing gives both sides the same length, which the constant-time comparison needs whatever
  // the length of the key.
  auto a = crypto::Sha256Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  auto b = crypto::Sha256Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
  return crypto::ConstantTimeEqual(a, b);
}

std::vector<netip::Prefix> parseTrustedCIDRs(std::string_view v, const Logf& logf) {
  std::vector<netip::Prefix> out;
  while (true) {
    size_t c = v.find(',');
    std::string_view piece = trimSpace(v.substr(0, c));
    if (!piece.empty()) {
      auto p = netip::ParsePrefix(piece);
      if (p.ok()) {
        out.push_back(*p);
      } else {
        logf("invalid CIDR in CV_DEBUG_TRUSTED_CIDRS: %q: %v", std::string(piece), p.err());
      }
    }
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return out;
}

bool AllowDebugAccess(http::Request& r) {
  if (keyFileAllows(r)) return true;
  // Behind a proxy RemoteAddr is the proxy's own address, often loopback, so it says nothing about
  // the caller.
  if (!r.Header.Get("X-Forwarded-For").empty()) return false;
  auto hp = net::SplitHostPort(r.RemoteAddr);
  if (!hp.ok()) return false;
  auto ip = netip::ParseAddr(hp->host);
  if (!ip.ok()) return false;
  if (cvaddr::IsCorvaneIP(*ip) || ip->IsLoopback()) return true;
  std::string allow = envknob::RegisterString("CV_ALLOW_DEBUG_IP")();
  // Compared as text, so the variable must spell the address just as RemoteAddr does.
  if (!allow.empty() && hp->host == allow) return true;
  for (const auto& p : trustedCIDRs()) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

http::HandlerPtr Protected(http::HandlerPtr h) {
  return http::HandlerFunc([h](http::ResponseWriter& w, http::Request& r) {
    if (!AllowDebugAccess(r)) {
      http::ReplyError(w, "debug access denied", 403);
      return;
    }
    h->ServeHTTP(w, r);
  });
}

}  // namespace hollin::cvweb
