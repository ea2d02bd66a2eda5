// The network flow logger: counts packets and bytes per connection for tunnel traffic (virtual,
// subnet, exit) and per peer for underlay traffic, groups the counts into records of about 5 s and
// hands each record, as one JSON message, to a flow-log uploader.
//
//   netlog::Logger lg;
//   lg.Startup({.Source = src, .Tun = &tunDev, .Sock = &sockDev, .NodeID = n, .DomainID = d});
//   lg.ReconfigRoutes(routerCfg);
//   ...
//   lg.Shutdown(ctx);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/netip/netip.h"
#include "base/result.h"
#include "health/health.h"
#include "types/ipproto/ipproto.h"
#include "types/logid/id.h"
#include "types/netlogtype/netlogtype.h"
#include "util/eventbus/eventbus.h"
#include "vellcfg/node.h"
#include "wgengine/router/router.h"

namespace hollin::netmon {
class Monitor;
}

namespace hollin::netlog {

// (protocol, src, dst, packets, bytes, received), named from this node's side.
using ConnectionCounter =
    std::function<void(ipproto::Proto, netip::AddrPort src, netip::AddrPort dst, uint64_t packets,
                       uint64_t bytes, bool recv)>;

// Something whose packet path calls a counter.
class Device {
 public:
  virtual ~Device() = default;
  // Installs c; an empty c removes the counter.
  virtual void SetConnectionCounter(ConnectionCounter c) = 0;
};

// Node lookups for the flow logger.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  // The node owning addr, its user's profile, and whether one was found.
  virtual std::tuple<vellcfg::NodeView, vellcfg::UserProfileView, bool> NodeByAddr(
      netip::Addr addr) = 0;
  // The self node and its user's profile; invalid views before a network map.
  virtual std::pair<vellcfg::NodeView, vellcfg::UserProfileView> SelfNode() = 0;
};

// Where finished messages go.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Error Write(std::string_view entry) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct UploaderOptions {
  Logf logf;
  netmon::Monitor* NetMon = nullptr;
  health::Tracker Health;
  eventbus::Bus Bus;
  logid::PrivateID NodeID;
  logid::PrivateID DomainID;
};

using UploaderFactory = std::function<Result<std::unique_ptr<Uploader>>(const UploaderOptions&)>;

// The log pipeline's uploader to the build's log host; fails when the build names none.
Result<std::unique_ptr<Uploader>> NewLogvellUploader(const UploaderOptions& opts);

// The collection flow logs are uploaded to.
inline constexpr std::string_view kCollection = "flowlogs.log.hollin.invalid";

struct StartupOptions {
  Logf logf;
  std::shared_ptr<NodeSource> Source;
  Device* Tun = nullptr;   // null: nothing counts tunnel traffic
  Device* Sock = nullptr;  // null: nothing counts underlay traffic
  netmon::Monitor* NetMon = nullptr;
  health::Tracker Health;
  eventbus::Bus Bus;
  bool LogExitFlows = false;
  logid::PrivateID NodeID;
  logid::PrivateID DomainID;
};

struct LoggerOptions {
  // null: NewLogvellUploader.
  UploaderFactory NewUploader;
  // null: DefaultClock().
  Clock* clock = nullptr;
};

class Logger {
 public:
  Logger() : Logger(LoggerOptions{}) {}
  explicit Logger(LoggerOptions opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // "network logger already running", "network logger requires a non-nil NodeSource", or the
  // uploader's error.
  Error Startup(StartupOptions opts);
  bool Running();
  // Stops counting, queues the open record, waits for the upload task and shuts the uploader
  // down with ctx. Does nothing when stopped.
  Error Shutdown(const Context& ctx);
  void ReconfigRoutes(const router::Config& cfg);

  // Records dropped because the upload queue was full.
  uint64_t DroppedRecords() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A node and its user's profile, either possibly invalid.
struct NodeUser {
  vellcfg::NodeView node;
  vellcfg::UserProfileView user;
};

struct ConnHash {
  size_t operator()(const netlogtype::Connection& c) const noexcept;
};

// Connection kinds.
enum class ConnType : uint8_t { Unclassified = 0, Virtual = 1, Subnet = 2, Exit = 3 };

struct KindCounts {
  netlogtype::Counts counts;
  ConnType kind = ConnType::Unclassified;
};

// The counts of one period.
struct Record {
  NodeUser selfNode;
  Time start, end;
  std::unordered_map<netip::Addr, NodeUser> seenNodes;
  std::unordered_map<netlogtype::Connection, KindCounts, ConnHash> virtConns;
  std::unordered_map<netlogtype::Connection, netlogtype::Counts, ConnHash> physConns;
};

// Upper bounds of JSON text lengths, as the record-size estimate uses them.
size_t jsonQuotedLen(std::string_view s);
size_t jsonLen(const NodeUser& nu);

netlogtype::Message toMessage(const Record& r, bool anonymizeExitTraffic);
netlogtype::Node toNode(const NodeUser& nu);

}  // namespace hollin::netlog
