// Path-MTU discovery: with it on, both UDP sockets carry Don't-Fragment, so a padded probe ping
// either arrives whole or fails, and the largest size that gets a pong is the path's MTU.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/sockopts/sockopts.h"
#include "wgengine/magicsock/knobs.h"
#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsock {

const Error& errUnsupportedConnType() {
  static const Error& e = *new Error(NewError("unsupported connection type"));
  return e;
}

bool pmtuShouldLogDiscoTxErr(const disco::Message& m, const Error& err) {
  const auto* ping = std::get_if<disco::Ping>(&m);
  if (ping == nullptr || ping->Padding == 0) return true;
  return knobs::debugPMTUD() || !Is(err, ErrnoErr(EMSGSIZE));
}

Error Conn::connControl(std::string_view network, const std::function<void(int fd)>& fn) {
  RebindingUDPConn& ruc = network == "udp6" ? pconn6 : pconn4;
  // Only fetching the socket needs the holder's lock; a socket closed meanwhile fails the call.
  nettype::PacketConnPtr pc = ruc.currentConn();
  sockopts::SystemConn* sc = pc ? sockopts::AsSystemConn(*pc) : nullptr;
  if (sc == nullptr) return errUnsupportedConnType();
  return sc->Control(fn);
}

namespace {

std::pair<int, int> dontFragmentOption(std::string_view network) {
  if (network == "udp6") return {IPPROTO_IPV6, IPV6_MTU_DISCOVER};
  return {IPPROTO_IP, IP_MTU_DISCOVER};
}

}  // namespace

Error Conn::setDontFragment(std::string_view network, bool on) {
  const auto [level, opt] = dontFragmentOption(network);
  Error optErr;
  Error err = connControl(network, [&, level = level, opt = opt](int fd) {
    const int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (setsockopt(fd, level, opt, &v, sizeof v) != 0) optErr = ErrnoErr(errno, "setsockopt");
  });
  return err ? err : optErr;
}

std::pair<bool, Error> Conn::getDontFragment(std::string_view network) {
  const auto [level, opt] = dontFragmentOption(network);
  Error optErr;
  int v = 0;
  Error err = connControl(network, [&, level = level, opt = opt](int fd) {
    socklen_t n = sizeof v;
    if (getsockopt(fd, level, opt, &v, &n) != 0) optErr = ErrnoErr(errno, "getsockopt");
  });
  if (!err) err = optErr;
  return {!err && v == IP_PMTUDISC_DO, err};
}

bool Conn::ShouldPMTUD() {
  auto [v, set] = knobs::debugEnablePMTUD().Get();
  if (set) {
    if (knobs::debugPMTUD()) {
      logf_("magicsock: peermtu: peer path MTU discovery set via envknob to %v", v);
    }
    return v;
  }
  if (controlKnobs_ && controlKnobs_->PeerMTUEnable.load()) {
    if (knobs::debugPMTUD()) logf_("magicsock: peermtu: peer path MTU discovery enabled by control");
    return true;
  }
  if (knobs::debugPMTUD()) logf_("magicsock: peermtu: peer path MTU discovery set by default to false");
  return false;
}

void Conn::UpdatePMTUD() { updatePMTUD(false); }

void Conn::updatePMTUD(bool afterBind) {
  if (knobs::debugPMTUD()) {
    auto [v4, err4] = getDontFragment("udp4");
    auto [v6, err6] = getDontFragment("udp6");
    logf_("magicsock: peermtu: peer MTU status %v DF bit status: v4: %v (%v) v6: %v (%v)",
          peerMTUEnabled.load(), v4, err4, v6, err6);
  }
  bool wanted = ShouldPMTUD();
  // A fresh socket from a bind has the kernel's default, so while discovery is on it is set
  // again even though the stored state did not change.
  if (wanted == peerMTUEnabled.load() && !(afterBind && wanted)) {
    logf_("[v1] magicsock: peermtu: peer MTU status is %v", wanted);
    return;
  }
  const Error err4 = setDontFragment("udp4", wanted);
  const Error err6 = setDontFragment("udp6", wanted);
  const bool unsupported4 = err4 && Is(err4, errUnsupportedConnType());
  const bool unsupported6 = err6 && Is(err6, errUnsupportedConnType());
  const bool oneSucceeded = !err4 || !err6;
  if (oneSucceeded && (!err4 || unsupported4) && (!err6 || unsupported6)) {
    logf_("magicsock: peermtu: peer MTU status updated to %v", wanted);
  } else {
    logf_("[unexpected] magicsock: peermtu: updating peer MTU status to %v failed (v4: %v, v6: "
          "%v), disabling",
          wanted, err4, err6);
    (void)setDontFragment("udp4", false);
    (void)setDontFragment("udp6", false);
    wanted = false;
  }
  if (knobs::debugPMTUD()) {
    std::vector<int> sizes = probePingSizes(false);
    logf_("magicsock: peermtu: peer MTU probes are %v", sizes);
  }
  peerMTUEnabled.store(wanted);
  resetEndpointStates();
}

}  // namespace hollin::magicsock
