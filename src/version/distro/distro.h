// Which Linux distribution the host is, from the marker files each one leaves, and the Synology
// DSM major version.
#pragma once

#include <string>
#include <string_view>

#include "types/lazy/lazy.h"

namespace hollin::distro {

// A distribution's name; empty for any host not listed below. Always one of these constants.
using Distro = std::string_view;

inline constexpr Distro Synology = "synology";
inline constexpr Distro TrueNAS = "truenas";
inline constexpr Distro Ubiquiti = "ubnt";
inline constexpr Distro Crostini = "crostini";
inline constexpr Distro Debian = "debian";
inline constexpr Distro Arch = "arch";
inline constexpr Distro OpenWrt = "openwrt";
inline constexpr Distro NixOS = "nixos";
inline constexpr Distro QNAP = "qnap";
inline constexpr Distro Gokrazy = "gokrazy";
inline constexpr Distro WDMyCloud = "wdmycloud";
inline constexpr Distro Unraid = "unraid";
inline constexpr Distro Alpine = "alpine";

// The distribution of this host, detected on the first call.
Distro Get();
// The DSM major version (6 or 7) on Synology, else 0; computed once.
int DSMVersion();

// Detection over the file tree at root ("" is the real one), each answer computed once: what Get
// and DSMVersion use, and what tests point at a fake tree.
class Detector {
 public:
  explicit Detector(std::string root) : root_(std::move(root)) {}
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  Distro Get();
  // Reads SYNOPKG_DSM_VERSION_MAJOR from the environment, then root/etc/VERSION.
  int DSMVersion();

 private:
  Distro Detect() const;
  int ReadDSMVersion();

  const std::string root_;
  lazy::SyncValue<Distro> distro_;
  lazy::SyncValue<int> dsm_;
};

}  // namespace hollin::distro
