// URL texts from requests, settings and redirects. A parsed URL's text must parse back to the
// same URL, and its text must be stable from then on.
#include <cstdint>
#include <string>

#include "base/http/url.h"
#include "fuzz_input.h"

using namespace hollin;

namespace {

void RoundTrip(const http::URL& u) {
  std::string s = u.String();
  auto back = http::URL::Parse(s);
  if (!back.ok()) fuzz::Fail("the text of a parsed URL does not parse");
  // A path that starts with "//" and has no authority is written behind "/." (RFC 3986 3.3), so
  // that it cannot read back as a host; the path it reads back as is that one, dot-prefixed.
  // A relative path whose first segment holds a colon is written behind "./" (RFC 3986 4.2), so
  // that it cannot read back as a scheme.
  bool samePath = back->EscapedPath() == u.EscapedPath() ||
                  (u.Host.empty() && u.Path.rfind("//", 0) == 0 && back->Path == "/." + u.Path) ||
                  (u.Scheme.empty() && u.Host.empty() && back->Path == "./" + u.Path);
  if (back->Scheme != u.Scheme || back->Host != u.Host || back->User != u.User || !samePath ||
      back->RawQuery != u.RawQuery ||
      back->Fragment != u.Fragment || back->Opaque != u.Opaque) {
    fuzz::Fail("the text of a parsed URL parses to another URL");
  }
  if (back->String() != s) fuzz::Fail("the text of a URL is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  if (auto u = http::URL::Parse(in); u.ok()) {
    RoundTrip(*u);
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Redacted();
    (void)u->Query();
    if (auto base = http::URL::Parse("http://a/b/c/d;p?q"); base.ok()) {
      (void)base->ResolveReference(*u).String();
    }
  }
  if (auto u = http::URL::ParseRequestURI(in); u.ok()) (void)u->String();
  (void)http::ParseQuery(in);
  (void)http::QueryUnescape(in);
  (void)http::PathUnescape(in);
  return 0;
}
