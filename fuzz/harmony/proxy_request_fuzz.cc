// What a local application sends the bridge's proxy, through a real proxy on loopback whose node
// is a stand-in: every dial "succeeds" with an upstream that records what it is sent and answers
// nothing. Whatever the proxy forwards as a plain request must be a request an HTTP server reads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "cvnet/embedded.h"
#include "fuzz_input.h"
#include "internal/harmony/proxy.h"

using namespace hollin;

namespace {

class RecordingConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return net::ErrEOF(); }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    MutexLock l(mu_);
    got_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return p.size();
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return net::TextAddr("tcp", "upstream-local"); }
  net::AddrPtr RemoteAddr() const override { return net::TextAddr("tcp", "upstream"); }
  std::string Got() {
    MutexLock l(mu_);
    return got_;
  }

 private:
  Mutex mu_;
  std::string got_ HOLLIN_GUARDED_BY(mu_);
};

class StandInNode final : public cvnet::EmbeddedNode {
 public:
  Result<ipnstate::Status> Up(const Context&) override { return NewError("stand-in"); }
  Result<std::shared_ptr<cvnet::StatusClient>> LocalClient() override { return NewError("stand-in"); }
  Result<net::ConnPtr> Dial(const Context&, std::string_view network, std::string_view) override {
    // Name lookups through the node fail at once, so the proxy falls back to the name itself.
    if (network.substr(0, 3) != "tcp") return NewError("stand-in: no udp");
    auto c = std::make_shared<RecordingConn>();
    MutexLock l(mu_);
    last_ = c;
    return net::ConnPtr(c);
  }
  Error Close() override { return {}; }
  std::shared_ptr<RecordingConn> TakeLast() {
    MutexLock l(mu_);
    return std::move(last_);
  }

 private:
  Mutex mu_;
  std::shared_ptr<RecordingConn> last_ HOLLIN_GUARDED_BY(mu_);
};

struct Fixture {
  std::shared_ptr<StandInNode> node = std::make_shared<StandInNode>();
  std::shared_ptr<harmony::Proxy> proxy;
  std::string addr;
  Fixture() {
    Signal ready;
    ready.Close();
    auto hosts = std::make_shared<const harmony::HostMap>(
        harmony::parseHostMap("svc.vell.example=100.64.0.7,db=100.64.0.9"));
    auto p = harmony::listenProxy("127.0.0.1:0", node, ready, hosts, harmony::ProxyOptions{});
    if (!p.ok()) fuzz::Fail("proxy does not listen");
    proxy = *p;
    addr = proxy->Addr()->String();
  }
};

Fixture& fixture() {
  static auto* f = new Fixture();  // lives for the whole run
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  auto c = net::Dial("tcp", f.addr);
  if (!c.ok()) fuzz::Fail("cannot reach the proxy");
  net::ConnPtr conn = *c;
  (void)conn->SetDeadline(Now().Add(std::chrono::seconds(10)));
  (void)net::WriteAll(*conn, std::span<const uint8_t>(data, size));
  (void)conn->CloseWrite();
  auto reply = net::ReadAll(*conn);
  (void)conn->Close();
  if (!reply.ok() && IsTimeout(reply.err())) fuzz::Fail("the proxy neither answered nor closed");
  std::shared_ptr<RecordingConn> up = f.node->TakeLast();
  if (!up) return 0;
  bool tunnel = reply.ok() && reply->rfind(harmony::ProxyReplyEstablished, 0) == 0;
  std::string sent = up->Got();
  if (tunnel || sent.empty()) return 0;
  net::StringReader sr(sent);
  net::BufferedReader br(&sr);
  auto req = http::ReadRequest(br);
  if (!req.ok()) {
    fprintf(stderr, "forwarded: %s\nerror: %s\n", sent.c_str(), req.err().Message().c_str());
    fuzz::Fail("the proxy forwarded a request no server reads");
  }
  return 0;
}
