/*
 * Serves the web interface from a file tree and hashes the page's inline script for the content
 * policy. BundleFS wraps the built-in table once, BundleRoot narrows it to "build" so that names
 * start at "index.html", and serveAssets reads the server's own assets_, which may be another
 * tree.
 */
#include <cstdio>

#include "base/crypto/sha384.h"
#include "base/strconv.h"
#include "client/web/bundle.h"
#include "client/web/web.h"
#include "cvweb/compserve/compserve.h"
#include "cvweb/vcstime/vcstime.h"

namespace hollin::web {

fstree::FSPtr BundleFS() {
  static const fstree::FSPtr fs = [] {
    auto m = std::make_shared<fstree::MemFS>();
    for (size_t i = 0; i < kBundleLen; i++) {
      m->AddStatic(kBundle[i].Name,
                   std::string_view(reinterpret_cast<const char*>(kBundle[i].Data), kBundle[i].Size));
    }
    return fstree::FSPtr(m);
  }();
  return fs;
}

fstree::FSPtr BundleRoot() {
  static const fstree::FSPtr fs = vcstime::FS(fstree::Sub(BundleFS(), "build"));
  return fs;
}

// Hashes the exact bytes between the tags, whitespace included, since the browser hashes that same
// text. For "<script>ab</script>", a is 8, b is 10 and the body is "ab".
std::string InlineScriptHash(std::string_view page) {
  // The page's one inline script is the "<script>" element without attributes.
  constexpr std::string_view kOpen = "<script>", kClose = "</script>";
  size_t a = page.find(kOpen);
  if (a == std::string_view::npos) return "";
  a += kOpen.size();
  size_t b = page.find(kClose, a);
  if (b == std::string_view::npos) return "";
  std::string_view body = page.substr(a, b - a);
  auto d = crypto::Sha384Sum(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  return "sha384-" + Base64Encode(std::span<const uint8_t>(d));
}

void Server::serveAssets(http::ResponseWriter& w, http::Request& r) {
  std::string name = r.URL.Path;
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  if (name.rfind("assets/", 0) == 0) w.Header().Set("Cache-Control", "public, max-age=31535996");
  Error e = compserve::ServeFile(w, r, *assets_, name);
  // An unknown name gets the page instead. The long cache lifetime must go first, or browsers
  // would keep the page under a missing asset's name.
  if (e && Is(e, fstree::ErrNotExist())) {
    w.Header().Del("Cache-Control");
    e = compserve::ServeFile(w, r, *assets_, "index.html");
  }
  if (!e) return;
  if (Is(e, fstree::ErrNotExist())) {
    http::ReplyError(w, "404 page not found", 404);
    return;
  }
  std::fprintf(stderr, "web client: serving %s: %s\n", Quote(name).c_str(), e.Message().c_str());
  http::ReplyError(w, "internal error", 500);
}

}  // namespace hollin::web
