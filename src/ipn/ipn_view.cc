#include "ipn/ipn_view.h"

namespace hollin::ipn {

void ServeConfigView::TCPs(const std::function<bool(uint16_t, TCPPortHandlerView)>& fn) const {
  const ServeConfig& c = Deref();
  auto walk = [&](const std::map<uint16_t, std::shared_ptr<TCPPortHandler>>& tcp) {
    for (const auto& [p, h] : tcp) {
      if (h && !fn(p, TCPPortHandlerView(h))) return false;
    }
    return true;
  };
  if (!walk(c.TCP)) return;
  for (const auto& [id, f] : c.Foreground) {
    if (f && !walk(f->TCP)) return;
  }
}

void ServeConfigView::Webs(const std::function<bool(const HostPort&, WebServerConfigView)>& fn) const {
  const ServeConfig& c = Deref();
  auto walk = [&](const std::map<HostPort, std::shared_ptr<WebServerConfig>>& web) {
    for (const auto& [hp, w] : web) {
      if (w && !fn(hp, WebServerConfigView(w))) return false;
    }
    return true;
  };
  if (!walk(c.Web)) return;
  for (const auto& [id, f] : c.Foreground) {
    if (f && !walk(f->Web)) return;
  }
  for (const auto& [n, s] : c.Services) {
    if (s && !walk(s->Web)) return;
  }
}

}  // namespace hollin::ipn
