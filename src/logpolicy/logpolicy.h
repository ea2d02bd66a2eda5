// A log stream's identity and its way out: the log configuration file, the directory for log
// state, and the HTTP transport for uploads (including one that answers every upload itself).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/http/client.h"
#include "base/record.h"
#include "base/tls/tls.h"
#include "types/logid/id.h"

namespace hollin::netmon {
class Monitor;
}
namespace hollin::health {
class Tracker;
}

namespace hollin::logpolicy {

struct Config {
  std::string Collection;
  logid::PrivateID PrivateID;
  logid::PublicID PublicID;

  // "config collection %q does not match %q", "config has zero PrivateID", "config PrivateID
  // does not match PublicID".
  Error Validate(std::string_view collection) const;
  // The file form: indented with tabs, no final line feed.
  std::string ToBytes() const;
  // Recomputes the public ID, creates the directory (0750) and writes the file atomically (0600).
  Error Save(const std::string& path);

  HOLLIN_RECORD(Config, "logpolicy.Config", HOLLIN_FIELD(Collection), HOLLIN_FIELD(PrivateID), HOLLIN_FIELD(PublicID))
};

// A new random private ID and its public ID; aborts when the random source fails.
Config NewConfig(std::string_view collection);
// Validate of an absent configuration.
Error ValidateConfig(const Config* c, std::string_view collection);
// A missing file comes back as the unchanged error (ENOENT).
Result<Config> ConfigFromFile(const std::string& path);
// Member names match in any letter case; other members are ignored.
Result<Config> ConfigFromBytes(std::string_view b);

// A directory for log state: the first candidate that works, each choice logged through logf.
std::string LogsDir(const Logf& logf);

using DialFunc = http::DialContextFunc;

struct TransportOptions {
  std::string Host;
  // Not read by New: NewLogvellTransport builds the seams on it.
  netmon::Monitor* NetMon = nullptr;
  health::Tracker* Health = nullptr;
  hollin::Logf Logf;
  // Copied when given.
  tls::ConfigPtr TLSClientConfig;

  // Seams NewLogvellTransport fills from the node's parts; tests replace them.
  // The first dial; null: a system dialer (30 s connect limit, 30 s keep-alive).
  DialFunc Dial;
  // The final TLS settings from the current ones; null: a copy with the system roots.
  std::function<tls::ConfigPtr(health::Tracker*, tls::ConfigPtr)> TLSConfig;
  // The second attempt after a failed dial; null: none, the first error is returned.
  DialFunc FallbackDial;

  // The always-succeeding transport in a test program or when CV_NO_LOGS_NO_SUPPORT is true;
  // otherwise the real one.
  http::RoundTripperPtr New() const;
};

// The transport for a log host, as the node builds it.
http::RoundTripperPtr NewLogvellTransport(std::string host, netmon::Monitor* nm, health::Tracker* ht, Logf logf);

// The dial path of the transport: the first dial, and on failure "logvell: dial %q failed: %v
// (in %v), trying bootstrap..." and the fallback dial when one is given.
DialFunc MakeDialFunc(const TransportOptions& opts);

namespace detail {
// The options NewLogvellTransport uses: the first dial through the socket policy, the TLS
// verifier that reports to ht, and a second dial that falls back to bootstrap DNS through the
// relays. Without a monitor, a static one that the dial functions keep.
TransportOptions NodeTransportOptions(std::string host, netmon::Monitor* nm, health::Tracker* ht, Logf logf);
// New without the test and knob guard, for tests of the real transport.
std::shared_ptr<http::Transport> NewRealTransport(const TransportOptions& opts);
// The transport that reads and drops each request body and answers 200.
http::RoundTripperPtr NoopPretendSuccessTransport();
}  // namespace detail

}  // namespace hollin::logpolicy
