#include "types/preftype/preftype.h"

#include "base/fmt.h"

namespace hollin::preftype {

std::string_view String(NetfilterMode m) {
  switch (m) {
    case NetfilterMode::Off: return "off";
    case NetfilterMode::NoDivert: return "nodivert";
    case NetfilterMode::On: return "on";
  }
  return "???";
}

Result<NetfilterMode> ParseNetfilterMode(std::string_view s) {
  if (s == "off") return NetfilterMode::Off;
  if (s == "nodivert") return NetfilterMode::NoDivert;
  if (s == "on") return NetfilterMode::On;
  return Errorf("unknown netfilter mode %q", s);
}

}  // namespace hollin::preftype
