// The SOCKS5 client's reading of a proxy's answers (method choice, authentication status, reply
// with its bound address), the proxy's bytes handed out in pieces.
#include <cstddef>
#include <cstdint>

#include "envknob/envknob.h"
#include "fuzz_input.h"
#include "net/netns/netns.h"

namespace {

using namespace hollin;

class ScriptConn final : public net::Conn {
 public:
  ScriptConn(std::string data, size_t piece) : data_(std::move(data)), r_(data_, piece) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return r_.Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }

 private:
  std::string data_;
  fuzz::PieceReader r_;
};

class ScriptDialer final : public netns::Dialer {
 public:
  ScriptDialer(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<net::ConnPtr> DialContext(const Context&, std::string_view, std::string_view) const override {
    return net::ConnPtr(std::make_shared<ScriptConn>(data_, piece_));
  }

 private:
  std::string data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    envknob::Setenv("ALL_PROXY", "socks5://user:pass@127.0.0.1:1080");
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const size_t piece = data[0] % 8;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  auto d = netns::WrapSocks(std::make_shared<ScriptDialer>(in, piece));
  (void)d->Dial("tcp", (data[0] & 8) ? "[2001:db8::1]:443" : "name.test:80");
  return 0;
}
