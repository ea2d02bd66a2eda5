#include "net/netns/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/net/addr.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "net/netmon/netmon.h"

namespace hollin::netns {

namespace {

std::atomic<bool> disabled{false};
std::atomic<bool> bindByRoute{false};
std::atomic<bool> disableBindConn{false};

const envknob::BoolKnob& forceBindToDevice() {
  static const auto k = envknob::RegisterBool("CV_FORCE_LINUX_BIND_TO_DEVICE");
  return k;
}

Mutex wrapMu;
SocksWrap& wrapSlot() HOLLIN_REQUIRES(wrapMu) {
  static SocksWrap* w = new SocksWrap(WrapSocks);
  return *w;
}

class OSDialer final : public Dialer {
 public:
  explicit OSDialer(net::Dialer d) : d_(std::move(d)) {}
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) const override {
    return d_.DialContext(ctx, network, address);
  }

 private:
  net::Dialer d_;
};

bool isLocalhost(std::string_view address) {
  std::string host(address);
  if (auto hp = net::SplitHostPort(address)) host = hp->host;
  if (host == "localhost" || host == "localhost6" || host == "ip6-loopback" || host == "ip6-localhost")
    return true;
  auto ip = netip::ParseAddr(host);
  return ip && ip->Unmap().IsLoopback();
}

unsigned realUID() {
  auto& in = GetOSInputs();
  return in.Getuid ? in.Getuid() : getuid();
}

Error setBypassMark(int fd) {
  uint32_t mark = kBypassMark;
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return Errorf("setting SO_MARK bypass: %w", ErrnoErr(errno, "setsockopt"));
  return {};
}

Error bindToDevice(int fd) {
  auto& in = GetOSInputs();
  std::string ifName;
  if (in.DefaultRouteInterface) {
    ifName = in.DefaultRouteInterface();
  } else if (auto r = netmon::DefaultRouteInterface()) {
    ifName = *r;
  }
  // With no default route there is nothing to bind to; binding to "lo" would cut the socket off.
  if (ifName.empty()) return {};
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.data(), static_cast<socklen_t>(ifName.size())) != 0)
    return Errorf("setting SO_BINDTODEVICE: %w", ErrnoErr(errno, "setsockopt"));
  return {};
}

bool probeSocketMark() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // the probe cannot tell
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(1);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return true;
  }
  bool ok = !setBypassMark(fd);
  close(fd);
  return ok;
}

}  // namespace

OSInputs& GetOSInputs() {
  static OSInputs* o = new OSInputs();
  return *o;
}

void SetEnabled(bool on) { disabled.store(!on); }

bool UseSocketMark() {
  if (forceBindToDevice()()) return false;
  static const bool works = probeSocketMark();
  return works;
}

Error ControlC(std::string_view network, std::string_view address, int fd) {
  (void)network;
  if (isLocalhost(address)) return {};
  Error err = UseSocketMark() ? setBypassMark(fd) : bindToDevice(fd);
  if (err && realUID() != 0) return {};
  return err;
}

void SetSocksWrap(SocksWrap w) {
  MutexLock l(wrapMu);
  wrapSlot() = std::move(w);
}

DialerPtr FromDialer(Logf logf, netmon::Monitor* netMon, net::Dialer d) {
  (void)logf;
  if (!netMon) Fatal("netns.FromDialer called with nil netMon");
  if (disabled.load()) return std::make_shared<OSDialer>(std::move(d));
  d.Control = ControlC;
  DialerPtr os = std::make_shared<OSDialer>(std::move(d));
  SocksWrap w;
  {
    MutexLock l(wrapMu);
    w = wrapSlot();
  }
  return w ? w(os) : os;
}

DialerPtr NewDialer(Logf logf, netmon::Monitor* netMon) {
  if (!netMon) Fatal("netns.NewDialer called with nil netMon");
  net::Dialer d;
  d.KeepAlive = std::chrono::seconds(30);
  return FromDialer(std::move(logf), netMon, std::move(d));
}

bool IsSOCKSDialer(const Dialer& d) { return d.IsSOCKS(); }

net::ListenConfig Listener(Logf logf, netmon::Monitor* netMon) {
  (void)logf;
  if (!netMon) Fatal("netns.Listener called with nil netMon");
  net::ListenConfig lc;
  if (!disabled.load()) lc.Control = ControlC;
  return lc;
}

Error SetListenConfigInterfaceName(net::ListenConfig* lc, std::string ifName) {
  if (!lc) return NewError("nil ListenConfig");
  if (lc->Control) return NewError("ListenConfig.Control already set");
  lc->Control = [ifName](std::string_view network, std::string_view address, int fd) -> Error {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifName.data(), static_cast<socklen_t>(ifName.size())) != 0)
      StderrLogf()("[unexpected] netns: SO_BINDTODEVICE(%q) on %v %v: %v", ifName, network, address,
                   ErrnoErr(errno, "setsockopt"));
    return {};
  };
  return {};
}

void SetBindToInterfaceByRoute(Logf logf, bool v) {
  if (bindByRoute.exchange(v) != v) logf("netns: bindToInterfaceByRoute changed to %v", v);
}

void SetDisableBindConnToInterface(Logf logf, bool v) {
  if (disableBindConn.exchange(v) != v) logf("netns: disableBindConnToInterface changed to %v", v);
}

}  // namespace hollin::netns
