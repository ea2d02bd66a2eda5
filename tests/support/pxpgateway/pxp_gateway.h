// The scripted NAT-PMP/PCP gateway of pxp_gateway.py as a test object: starts the script on a
// loopback port, applies commands and hands out the requests it received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/strconv.h"
#include "support/script_process.h"

namespace hollin::testsupport {

class PxPGateway {
 public:
  // The gateway on addr:port (0: any free port), or null when the script cannot start.
  static std::unique_ptr<PxPGateway> Start(const std::string& addr = "127.0.0.1", uint16_t port = 0) {
    auto p = ScriptProcess::Start("tests/support/pxpgateway/pxp_gateway.py",
                                  {"--addr", addr, "--port", std::to_string(port)});
    if (!p || p->ReadyLine().rfind("PORT ", 0) != 0) return nullptr;
    std::unique_ptr<PxPGateway> g(new PxPGateway());
    g->port_ = uint16_t(std::atoi(p->ReadyLine().c_str() + 5));
    g->p_ = std::move(p);
    return g;
  }

  uint16_t Port() const { return port_; }
  void Cmd(const std::string& c) { p_->Cmd(c); }

  // The next request, waiting at most d.
  std::optional<Bytes> NextRequest(Duration d = std::chrono::seconds(5)) {
    std::optional<std::string> e = p_->NextEvent(d);
    if (!e) return std::nullopt;
    return Decode(*e);
  }
  // The requests already received.
  std::vector<Bytes> Drain() {
    std::vector<Bytes> v;
    for (const auto& e : p_->Drain()) v.push_back(Decode(e));
    return v;
  }

 private:
  PxPGateway() = default;
  static Bytes Decode(const std::string& ev) {
    auto b = HexDecode(ev.rfind("REQ ", 0) == 0 ? ev.substr(4) : ev);
    return b.ok() ? *b : Bytes{};
  }

  std::unique_ptr<ScriptProcess> p_;
  uint16_t port_ = 0;
};

}  // namespace hollin::testsupport
