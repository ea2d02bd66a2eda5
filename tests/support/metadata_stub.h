// A loopback stand-in for a cloud's instance metadata service: answers each connection with the
// reply scripted for its request line ("PUT /latest/api/token"), 404 when none is, and records the
// request heads it was asked. A silent stub reads requests and never answers.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "base/task.h"

namespace hollin::testsupport {

class MetadataStub {
 public:
  explicit MetadataStub(std::map<std::string, std::string> replies, bool silent = false)
      : replies_(std::move(replies)), silent_(silent) {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) Fatal("metadata stub: " + l.err().Message());
    ln_ = *l;
    wg_.Go("metadata-stub", [this] { Serve(); });
  }
  ~MetadataStub() {
    (void)ln_->Close();
    {
      MutexLock l(mu_);
      for (auto& c : open_) (void)c->Close();
    }
    wg_.Wait();
  }
  std::string Addr() const { return ln_->Addr()->String(); }
  std::vector<std::string> Heads() {
    MutexLock l(mu_);
    return heads_;
  }
  // The request lines asked, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& h : Heads()) out.push_back(h.substr(0, h.find(" HTTP/1.1")));
    return out;
  }

  // A 200 reply with body (and the AWS server header when aws).
  static std::string OK(const std::string& body, bool aws = true) {
    return "HTTP/1.1 200 OK\r\n" + std::string(aws ? "Server: EC2ws\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string Status(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: 0\r\n\r\n";
  }

 private:
  void Serve() {
    for (;;) {
      Result<net::ConnPtr> c = ln_->Accept();
      if (!c.ok()) return;
      net::ConnPtr conn = *c;
      std::string head;
      uint8_t b;
      while (head.find("\r\n\r\n") == std::string::npos) {
        Result<size_t> n = conn->Read(std::span<uint8_t>(&b, 1));
        if (!n.ok()) break;
        head.push_back(char(b));
      }
      {
        MutexLock l(mu_);
        heads_.push_back(head);
        if (silent_) {
          open_.push_back(conn);  // never answered; closed when the stub goes
          continue;
        }
      }
      std::string line = head.substr(0, head.find(" HTTP/1.1"));
      auto it = replies_.find(line);
      (void)net::WriteString(*conn, it != replies_.end() ? it->second : Status(404));
      (void)conn->Close();
    }
  }

  std::map<std::string, std::string> replies_;
  bool silent_;
  net::ListenerPtr ln_;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<std::string> heads_ HOLLIN_GUARDED_BY(mu_);
  std::vector<net::ConnPtr> open_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::testsupport
