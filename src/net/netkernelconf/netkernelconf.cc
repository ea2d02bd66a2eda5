/*
 * Reads and switches offload features of network interfaces through ethtool ioctls. The kernel
 * identifies a feature by its position in a list of names, so a read or a write first fetches that
 * list and then maps names to bits. The check and the setter each open one socket, look at the TUN
 * device first, and go on to the default-route interface if UDP segmentation is active there. No
 * state is kept between calls.
 */
#include "net/netkernelconf/netkernelconf.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fmt.h"
#include "net/netkernelconf/build_settings.h"

namespace hollin::netkernelconf {

namespace {

// A socket to carry ethtool requests; closed on every way out.
class Ethtool {
 public:
  static Result<Ethtool> Open() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoErr(errno, "socket");
    return Ethtool(fd);
  }
  // The moved-from object gets -1, which the destructor skips, so the descriptor is closed once
  // even after passing through Result.
  Ethtool(Ethtool&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Ethtool(const Ethtool&) = delete;
  Ethtool& operator=(const Ethtool&) = delete;
  ~Ethtool() {
    if (fd_ >= 0) close(fd_);
  }

  // The feature names in the kernel's order, with their active bits.
  Result<std::vector<std::pair<std::string, bool>>> Get(std::string_view ifName) {
    std::vector<std::string> names;
    if (Error e = Names(ifName, &names)) return e;
    // Rounds up to whole 32-bit blocks: 60 names give (60 + 31) / 32 = 2. Feature i is bit i % 32
    // of block i / 32, so feature 37 is bit 5 of block 1.
    const size_t blocks = (names.size() + 31) / 32;
    std::vector<uint8_t> buf(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
    auto* gf = reinterpret_cast<ethtool_gfeatures*>(buf.data());
    gf->cmd = ETHTOOL_GFEATURES;
    gf->size = static_cast<uint32_t>(blocks);
    if (Error e = Ioctl(ifName, gf)) return e;
    std::vector<std::pair<std::string, bool>> out;
    for (size_t i = 0; i < names.size(); i++)
      out.emplace_back(names[i], (gf->features[i / 32].active >> (i % 32)) & 1);
    return out;
  }

  // Requests each named feature on or off in one request.
  Error Set(std::string_view ifName, const std::map<std::string, bool>& want) {
    std::vector<std::string> names;
    if (Error e = Names(ifName, &names)) return e;
    const size_t blocks = (names.size() + 31) / 32;
    std::vector<uint8_t> buf(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
    auto* sf = reinterpret_cast<ethtool_sfeatures*>(buf.data());
    sf->cmd = ETHTOOL_SFEATURES;
    sf->size = static_cast<uint32_t>(blocks);
    size_t found = 0;
    for (size_t i = 0; i < names.size(); i++) {
      auto it = want.find(names[i]);
      if (it == want.end()) continue;
      found++;
      // A valid bit puts the feature into the request and the requested bit gives its new value,
      // so valid alone means off.
      sf->features[i / 32].valid |= 1u << (i % 32);
      if (it->second) sf->features[i / 32].requested |= 1u << (i % 32);
    }
    // Keys of want are unique, so a lower count means an unlisted name. Testing before the ioctl
    // makes one unknown name stop the whole request.
    if (found != want.size()) return NewError("unknown feature");
    return Ioctl(ifName, sf);
  }

 private:
  explicit Ethtool(int fd) : fd_(fd) {}

  Error Ioctl(std::string_view ifName, void* data) {
    // The name must leave room for the terminating zero that the zeroed ifr supplies: with
    // IFNAMSIZ at 16, 15 characters fit.
    if (ifName.size() >= IFNAMSIZ) return ErrnoErr(ENODEV, "ioctl");
    ifreq ifr{};
    memcpy(ifr.ifr_name, ifName.data(), ifName.size());
    ifr.ifr_data = static_cast<char*>(data);
    if (ioctl(fd_, SIOCETHTOOL, &ifr) < 0) return ErrnoErr(errno, "ioctl");
    return {};
  }

  // Fetches the count first, because the caller must supply a string buffer of the right size. A
  // name's index becomes its bit number in Get() and Set(), so no entry may be skipped or
  // reordered.
  Error Names(std::string_view ifName, std::vector<std::string>* names) {
    std::vector<uint8_t> info(sizeof(ethtool_sset_info) + sizeof(uint32_t));
    auto* si = reinterpret_cast<ethtool_sset_info*>(info.data());
    si->cmd = ETHTOOL_GSSET_INFO;
    si->sset_mask = 1ull << ETH_SS_FEATURES;
    if (Error e = Ioctl(ifName, si)) return e;
    // The kernel clears the mask bit of a string set the device doesn't have; there is then no
    // count to read.
    const uint32_t n = si->sset_mask ? si->data[0] : 0;
    std::vector<uint8_t> buf(sizeof(ethtool_gstrings) + size_t(n) * ETH_GSTRING_LEN);
    auto* gs = reinterpret_cast<ethtool_gstrings*>(buf.data());
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    gs->len = n;
    if (Error e = Ioctl(ifName, gs)) return e;
    for (uint32_t i = 0; i < gs->len; i++) {
      const char* s = reinterpret_cast<const char*>(gs->data + size_t(i) * ETH_GSTRING_LEN);
      names->emplace_back(s, strnlen(s, ETH_GSTRING_LEN));
    }
    return {};
  }

  int fd_;
};

Result<std::map<std::string, bool>> features(Ethtool& et, std::string_view ifName) {
  auto v = et.Get(ifName);
  if (!v) return v.err();
  return std::map<std::string, bool>(v->begin(), v->end());
}

std::string docSuffix() {
  std::string url = settings::GRODocURL;
  return url.empty() ? "" : "\nSee " + url;
}

constexpr const char* kCheckPrefix = "couldn't check system's UDP GRO forwarding configuration, ";

}  // namespace

Result<std::map<std::string, bool>> Features(std::string_view ifName) {
  auto et = Ethtool::Open();
  if (!et) return et.err();
  return features(*et, ifName);
}

CheckResult CheckUDPGROForwarding(std::string_view tunInterface, std::string_view defaultRouteInterface) {
  auto et = Ethtool::Open();
  if (!et) return {{}, Errorf("%sfailed to init ethtool: %v", kCheckPrefix, et.err())};
  auto tun = features(*et, tunInterface);
  if (!tun) return {{}, Errorf("%sfailed to retrieve TUN device features: %v", kCheckPrefix, tun.err())};
  // With segmentation missing or off on the TUN device, the default-route interface isn't examined
  // and the result is empty.
  if (auto it = tun->find("tx-udp-segmentation"); it == tun->end() || !it->second) return {};
  auto def = features(*et, defaultRouteInterface);
  if (!def) {
    return {{}, Errorf("%sfailed to retrieve default route interface features: %v", kCheckPrefix, def.err())};
  }
  // An interface without this feature gets no warning, since there is nothing to switch on. A
  // missing rx-gro-list counts as off.
  auto fwd = def->find("rx-udp-gro-forwarding");
  if (fwd == def->end()) return {};
  auto list = def->find("rx-gro-list");
  const bool listOn = list != def->end() && list->second;
  if (!fwd->second || listOn) {
    return {Errorf("UDP GRO forwarding is suboptimally configured on %s, UDP forwarding throughput capability "
                   "will increase with a configuration change.%s",
                   defaultRouteInterface, docSuffix()),
            {}};
  }
  return {};
}

Error SetUDPGROForwarding(std::string_view tunInterface, std::string_view defaultRouteInterface) {
  auto et = Ethtool::Open();
  if (!et) return Errorf("failed to init ethtool: %w", et.err());
  auto tun = features(*et, tunInterface);
  if (!tun) return Errorf("failed to retrieve TUN device features: %w", tun.err());
  if (auto it = tun->find("tx-udp-segmentation"); it != tun->end() && it->second) {
    // These are the values that CheckUDPGROForwarding() accepts without a warning. Set() fails if
    // the interface lacks either name.
    if (Error e = et->Set(defaultRouteInterface, {{"rx-udp-gro-forwarding", true}, {"rx-gro-list", false}}))
      return Errorf("error enabling UDP GRO forwarding: %w", e);
    return {};
  }
  return NewError("Not enabling UDP GRO forwarding as UDP segmentation is disabled for Corvane interface");
}

}  // namespace hollin::netkernelconf
