// Which public cloud, if any, the node runs on, and the cloud-internal DNS resolver it offers.
//
// Detection reads three firmware (DMI) files and, only when they name a cloud that the files alone
// cannot tell apart (Azure, some Google images), asks the instance metadata service. A phone has
// no such files: no probe is sent and the answer is the empty cloud. The first Get detects; later
// calls return the kept answer, also when that first detection failed.
//
// The metadata service's address is the build setting HOLLIN_CLOUDENV_METADATA_ADDR, empty by
// default, which turns the probe off; tests point a Detector at a fake firmware directory and a
// loopback stub.
#pragma once

#include <string>
#include <string_view>

#include "base/sync.h"
#include "base/time.h"

namespace hollin::cloudenv {

class Cloud {
 public:
  constexpr Cloud() = default;
  constexpr explicit Cloud(std::string_view name) : name_(name) {}

  std::string_view String() const { return name_; }
  bool empty() const { return name_.empty(); }
  // The cloud's internal DNS resolver, or empty. DigitalOcean and Hetzner have two; one of them
  // is picked at random on the first call and kept for the process.
  std::string ResolverIP() const;
  // Whether the cloud's resolver answers for the "internal." domain.
  bool HasInternalTLD() const;

  friend bool operator==(const Cloud& a, const Cloud& b) { return a.name_ == b.name_; }

 private:
  std::string_view name_;  // one of the constants below, or empty
};

inline constexpr Cloud AWS{"aws"};
inline constexpr Cloud GCP{"gcp"};
inline constexpr Cloud Azure{"azure"};
inline constexpr Cloud DigitalOcean{"digitalocean"};
inline constexpr Cloud Hetzner{"hetzner"};

// Where detection looks.
struct Environment {
  std::string dmiDir = "/sys/class/dmi/id";
  // "ip:port" of the instance metadata service, reached by plain HTTP through the probe's own
  // client (direct, no keep-alive); empty: never probe.
  std::string metadataAddr;
  // The one deadline of the whole probe; also the connect time-out.
  Duration probeTimeout = std::chrono::seconds(2);
};

// The environment of this build: the system's firmware directory and the configured service.
Environment DefaultEnvironment();

// One detection, uncached. Never fails: unreadable files, network failures, time-outs and odd
// replies all give the empty cloud.
Cloud Detect(const Environment& env);

// Detection once per environment, kept in an atomic value. Callers racing before the first
// answer is stored each detect; the last store stays.
class Detector {
 public:
  explicit Detector(Environment env) : env_(std::move(env)) {}
  Cloud Get();

 private:
  Environment env_;
  AtomicValue<int> cached_{-1};  // index into the known clouds; -1: not detected yet
};

// The cloud this process runs on, detected with DefaultEnvironment() on the first call.
Cloud Get();

}  // namespace hollin::cloudenv
