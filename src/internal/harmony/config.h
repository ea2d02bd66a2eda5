// The start configuration's values checked before a start touches anything: a value that can
// never work is refused with an error naming its key, instead of starting a node that cannot run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "internal/harmony/bridge.h"

namespace hollin::harmony {

// The longest host name taken, in bytes (a DNS name's limit).
inline constexpr size_t MaxHostnameBytes = 255;

// Refuses a hostname that is not UTF-8 or is too long, a deviceip that is no IPv4 address, a
// proxyhosts entry that is not "name=address", a control that is not an http(s) URL, and a
// proxylisten whose host is not loopback. A proxylisten without a host becomes one on 127.0.0.1:
// an unauthenticated proxy must not be open to the device's network.
Error checkConfig(bridgeConfig& cfg);

// The keys of configJSON the configuration does not know, quoted (long ones cut); none when it is
// no object.
std::vector<std::string> unknownConfigKeys(std::string_view configJSON);

}  // namespace hollin::harmony
