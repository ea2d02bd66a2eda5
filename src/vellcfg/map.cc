/*
 * Gives each endpoint type its short text through a switch without a default; a number outside the
 * named values falls through to "other".
 */
#include "vellcfg/map.h"

namespace hollin::vellcfg {

std::string String(EndpointType t) {
  switch (t) {
    case EndpointType::Unknown: return "?";
    case EndpointType::Local: return "local";
    case EndpointType::STUN: return "stun";
    case EndpointType::Portmapped: return "portmap";
    case EndpointType::STUN4LocalPort: return "stun4localport";
    case EndpointType::ExplicitConf: return "explicitconf";
  }
  return "other";
}

}  // namespace hollin::vellcfg
