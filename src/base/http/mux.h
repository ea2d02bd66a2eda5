// ServeMux: routes requests by pattern, as the platform's mux does.
//
// A pattern is "[METHOD ][HOST]/[PATH]". Path segments are literals, "{name}" (one segment),
// "{name...}" (the rest, last only) or "{$}" (the end, after a trailing slash, last only). A
// pattern ending in "/" matches its whole subtree. "GET" also matches HEAD. When several patterns
// match, the most specific wins: a host beats none, a literal segment beats a wildcard, a longer
// exact path beats a subtree, a method beats none. Requests for "/tree" when only "/tree/" is
// registered are redirected there; unclean paths ("/a/../b", "//x") are redirected to their clean
// form. A path that matches only with another method gets 405 with an Allow header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/server.h"
#include "base/sync.h"

namespace hollin::http {

class ServeMux final : public Handler {
 public:
  // An invalid pattern, or one registered twice, is a programming error.
  void Handle(std::string_view pattern, HandlerPtr h) HOLLIN_EXCLUDES(mu_);
  void HandleFunc(std::string_view pattern, HandlerFn fn) { Handle(pattern, HandlerFunc(std::move(fn))); }
  void ServeHTTP(ResponseWriter& w, Request& r) override HOLLIN_EXCLUDES(mu_);

  struct Pattern;

 private:
  Mutex mu_;
  std::vector<std::shared_ptr<const Pattern>> patterns_ HOLLIN_GUARDED_BY(mu_);
};

// "/a/b/../c" -> "/a/c"; keeps a trailing slash.
std::string CleanPath(std::string_view p);
// The lexical clean of a slash-separated path: repeated slashes, "." and ".." resolved, no
// trailing slash, "." for nothing left; a relative path keeps its leading "..".
std::string CleanSlashPath(std::string_view p);

}  // namespace hollin::http
