// A local API handler over a fake backend, served on the in-memory listener the node uses, and
// plain HTTP exchanges with it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/io/io.h"
#include "ipn/ipnauth/ipnauth.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapitest/fake_backend.h"
#include "net/memnet/memnet.h"

namespace hollin::localapi {

// A status of -1 means that no response arrived; body then holds the error message.
struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
};

class LocalAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<localapitest::FakeBackend>();
    bus_ = eventbus::New();
    {
      MutexLock l(fake_->mu);
      fake_->tracker = health::NewTracker(bus_);
    }
    // The handler may log from server threads, so the callback appends under logMu_. The line is a
    // view and is copied into logs_.
    handler_ = NewHandler(ipnauth::Self(), fake_, LineLogf([this](std::string_view line) {
                            MutexLock l(logMu_);
                            logs_.emplace_back(line);
                          }),
                          logid::PublicID(), bus_);
    handler_->PermitRead = true;
    handler_->PermitWrite = true;
    Serve(handler_);
  }
  // The handler is set before the serving thread starts. The client's dialler sends each
  // connection to the in-memory listener, so the host name in a URL is never looked up on a
  // network.
  void Serve(http::HandlerPtr h) {
    ln_ = memnet::Listen(std::string(kLocalHost) + ":80");
    server_.Handler = std::move(h);
    serving_ = std::thread([this] { (void)server_.Serve(ln_); });
    auto t = std::make_shared<http::Transport>();
    auto ln = ln_;
    t->DialContext = [ln](const Context& ctx, std::string_view network, std::string_view addr) {
      return ln->Dial(ctx, network, addr);
    };
    client_.Transport = t;
  }
  // Close makes Serve return; without it the join would not end. The bus is closed after the
  // server has stopped using it.
  void TearDown() override {
    (void)server_.Close();
    serving_.join();
    bus_.Close();
  }

  // A given host replaces just the Host header; the connection goes to the same listener.
  Reply Do(std::string method, std::string path, std::string body = "",
           std::map<std::string, std::string> headers = {}, std::optional<std::string> host = std::nullopt) {
    auto req = http::NewRequest(Background(), method, "http://local-corvaned.sock" + path, body);
    EXPECT_TRUE(req.ok());
    for (const auto& [k, v] : headers) (*req)->Header.Set(k, v);
    if (host) (*req)->Host = *host;
    auto res = client_.Do(*req);
    if (!res) return Reply{-1, {}, res.err().Message()};
    auto b = io::ReadAll(*(*res)->Body);
    (void)(*res)->Body->Close();
    return Reply{(*res)->StatusCode, (*res)->Header, b.value_or("<read error>")};
  }
  // Exact bytes over a fresh connection; reads until the server closes.
  std::string Raw(const std::string& request) {
    auto c = ln_->Dial(Background(), "tcp", std::string(kLocalHost) + ":80");
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE(net::WriteString(**c, request));
    auto out = io::ReadAll(**c);
    (void)(*c)->Close();
    return out.value_or("<read error>");
  }
  // Returns a copy, so a test can walk the lines while the handler goes on logging.
  std::vector<std::string> Logs() {
    MutexLock l(logMu_);
    return logs_;
  }

  std::shared_ptr<localapitest::FakeBackend> fake_;
  eventbus::Bus bus_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<memnet::Listener> ln_;
  http::Server server_;
  std::thread serving_;
  http::Client client_;
  Mutex logMu_;
  std::vector<std::string> logs_;
};

}  // namespace hollin::localapi
