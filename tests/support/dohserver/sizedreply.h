// A DNS-over-HTTPS responder in plain HTTP/1.1 on loopback that answers every POST with a body of
// the size the request's query asks for ("?size=N"): "application/dns-message", the query's own
// bytes first (so the reply keeps its ID), then zero padding. For limits on reply size.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/net/io.h"
#include "base/net/sock.h"

namespace hollin::testsupport {

class SizedDoHReplies {
 public:
  SizedDoHReplies() {
    auto ln = net::Listen("tcp4", "127.0.0.1:0");
    if (!ln.ok()) return;
    base_ = "http://" + (*ln)->AddrPort().String() + "/dns-query";
    srv_.Handler = http::HandlerFunc([](http::ResponseWriter& w, http::Request& r) {
      auto q = net::ReadAll(*r.Body);
      size_t n = size_t(std::stoull(r.URL.Query().Get("size")));
      w.Header().Set("Content-Type", "application/dns-message");
      w.Header().Set("Content-Length", std::to_string(n));
      std::string chunk = q.ok() ? *q : std::string();
      chunk.resize(std::max<size_t>(chunk.size(), 64 * 1024));
      for (size_t sent = 0; sent < n;) {
        size_t k = std::min(chunk.size(), n - sent);
        if (!w.Write({reinterpret_cast<const uint8_t*>(chunk.data()), k}).ok()) return;
        sent += k;
        chunk.assign(chunk.size(), '\0');
      }
    });
    serving_ = std::thread([this, l = *ln] { (void)srv_.Serve(l); });
  }
  ~SizedDoHReplies() {
    (void)srv_.Close();
    if (serving_.joinable()) serving_.join();
  }
  bool ok() const { return !base_.empty(); }
  // The URL whose replies are n bytes long.
  std::string url(size_t n) const { return base_ + "?size=" + std::to_string(n); }

 private:
  std::string base_;
  http::Server srv_;
  std::thread serving_;
};

}  // namespace hollin::testsupport
