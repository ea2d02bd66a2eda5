// A server on an in-memory listener and a client that reaches it, for the HTTP tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "net/memnet/memnet.h"

namespace hollin::http {

using namespace std::chrono_literals;

// A server on an in-memory listener and a client transport that dials it.
class Fixture : public ::testing::Test {
 protected:
  void Start(HandlerPtr h, std::function<void(Server&)> tweak = nullptr, std::string addr = "svc.test:80") {
    ln_ = memnet::Listen(addr);
    addr_ = addr;
    server_.Handler = std::move(h);
    server_.ConnStateHook = [this](const net::ConnPtr&, ConnState s) {
      if (s == ConnState::New) newConns_++;
    };
    if (tweak) tweak(server_);
    serving_ = std::thread([this] { serveErr_ = server_.Serve(ln_); });
    transport_ = std::make_shared<Transport>();
    auto ln = ln_;
    transport_->DialContext = [ln, addr](const Context& ctx, std::string_view, std::string_view) {
      return ln->Dial(ctx, "tcp", addr);
    };
    client_.Transport = transport_;
  }
  void TearDown() override {
    if (serving_.joinable()) {
      (void)server_.Close();
      serving_.join();
      EXPECT_EQ(serveErr_, ErrServerClosed());
    }
  }
  // A raw connection for exact bytes.
  net::ConnPtr Raw() { return *ln_->Dial(Background(), "tcp", addr_); }
  static std::string ReadAllOf(net::Conn& c) { return net::ReadAll(c).value_or("<error>"); }
  Result<ResponsePtr> Get(const std::string& path) { return client_.Get("http://svc.test" + path); }
  static std::string Body(const ResponsePtr& r) {
    auto b = net::ReadAll(*r->Body);
    (void)r->Body->Close();
    return b.ok() ? *b : "<" + b.err().Message() + ">";
  }

  std::shared_ptr<memnet::Listener> ln_;
  std::string addr_;
  Server server_;
  std::thread serving_;
  Error serveErr_;
  std::shared_ptr<Transport> transport_;
  Client client_;
  std::atomic<int> newConns_{0};
};

// A second server on its own in-memory address.
struct Backend {
  explicit Backend(HandlerPtr h, std::string addr = "backend.test:80") : addr(addr) {
    ln = memnet::Listen(addr);
    server.Handler = std::move(h);
    thread = std::thread([this] { (void)server.Serve(ln); });
  }
  ~Backend() {
    (void)server.Close();
    thread.join();
  }
  std::string addr;
  std::shared_ptr<memnet::Listener> ln;
  Server server;
  std::thread thread;
};

// A transport that dials in-memory listeners by address.
inline std::shared_ptr<Transport> MemTransport(std::vector<std::shared_ptr<memnet::Listener>> lns) {
  auto t = std::make_shared<Transport>();
  t->DialContext = [lns](const Context& ctx, std::string_view, std::string_view addr) -> Result<net::ConnPtr> {
    for (auto& ln : lns) {
      if (ln->Addr()->String() == addr) return ln->Dial(ctx, "tcp", addr);
    }
    return net::OpErr("dial", "tcp", nullptr, nullptr, net::ErrConnRefused());
  };
  return t;
}

}  // namespace hollin::http
