// The WireGuard device's log adapter: prefixes its lines, drops the noisiest, and names peers by
// their short node keys so device lines match the rest of the log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/fmt.h"
#include "base/sync.h"
#include "wireguard/device/device.h"

namespace hollin::wglog {

// From a device peer text ("peer(...)") to its replacement.
using LookupFunc = std::function<std::pair<std::string, bool>(const std::string&)>;

class Logger {
 public:
  // Not movable: the device logger refers to this adapter.
  Logger(Logf logf, LookupFunc lookup);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  device::Logger DeviceLogger;

  // Forgets every cached peer name; the engine calls it whenever it changes a device peer.
  void Invalidate();

 private:
  void filter(const Logf& logf, std::string_view format, std::span<const FmtArg> args);
  std::optional<std::string> peerStringFor(const std::string& s);

  LookupFunc lookup_;
  Mutex mu_;
  std::unordered_map<std::string, std::string> cache_ HOLLIN_GUARDED_BY(mu_);
};

}  // namespace hollin::wglog
