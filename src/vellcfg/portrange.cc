/*
 * Reads and writes port ranges, alone or with a protocol or host in front. ParseProtoPortRange
 * puts bare ports into "host:ports" form and hands them to ParseHostPortRange, which makes all the
 * port checks; the protocol then stands in the host's place.
 */
#include "vellcfg/portrange.h"

#include "base/fmt.h"
#include "base/strconv.h"
#include "types/ipproto/ipproto.h"
#include "util/vizerror/vizerror.h"

namespace hollin::vellcfg {

std::string PortRange::String() const {
  // Equal ends print as one number, so 80 to 80 gives "80" and 80 to 443 gives "80-443".
  if (First == Last) return std::to_string(First);
  if (*this == PortRangeAny) return "*";
  return std::to_string(First) + "-" + std::to_string(Last);
}

std::string ProtoPortRange::String() const {
  // Protocol 0 is left out of the text: alone with port 80 it prints "80", and with all ports "*".
  if (Proto == 0 && Ports == PortRangeAny) return "*";
  std::string out;
  if (Proto != 0) {
    out = ipproto::Proto(static_cast<uint8_t>(Proto)).MarshalText();
    out.push_back(':');
  }
  out += Ports.String();
  return out;
}

std::string ProtoPortRange::MarshalText() const {
  if (Proto == 0 && Ports == PortRange{}) return {};
  return String();
}

Error ProtoPortRange::UnmarshalText(std::string_view text) {
  auto r = ParseProtoPortRange(text);
  // Returning before the assignment leaves the old value intact when the text is bad.
  if (!r.ok()) return r.err();
  *this = *r;
  return {};
}

namespace {

// A port number 0..65535 in plain decimal.
bool ParsePort(std::string_view s, uint16_t& out) {
  // The 16-bit limit refuses 65536, so the cast below loses nothing.
  auto n = ParseUint(s, 10, 16);
  if (!n.ok()) return false;
  out = static_cast<uint16_t>(*n);
  return true;
}

}  // namespace

Result<std::pair<std::string, PortRange>> ParseHostPortRange(std::string_view hostport) {
  std::string lower = ToLowerASCII(hostport);
  // The last colon splits the text, so a host may contain colons itself: "[::1]:80" gives host
  // "[::1]". The host is returned in lower case and may be empty.
  size_t colon = lower.rfind(':');
  if (colon == std::string::npos) return vizerror::New("hostport must contain a colon (\":\")");
  std::string host = lower.substr(0, colon);
  std::string ports = lower.substr(colon + 1);
  if (host.find(',') != std::string::npos) {
    return vizerror::New("host cannot contain a comma (\",\")");
  }
  if (ports == "*") return std::pair{host, PortRangeAny};
  if (ports.empty()) return vizerror::Errorf("invalid port list: %#v", ports);
  size_t dashes = 0;
  for (char c : ports) dashes += c == '-';
  if (dashes > 1) return vizerror::Errorf("port range %#v: too many dashes(-)", ports);
  PortRange pr;
  size_t dash = ports.find('-');
  // Without a dash, find returns npos and substr takes the whole text.
  std::string_view first = std::string_view(ports).substr(0, dash);
  if (!ParsePort(first, pr.First)) {
    return vizerror::Errorf("port range %#v: invalid first integer", ports);
  }
  if (dash != std::string::npos) {
    if (!ParsePort(std::string_view(ports).substr(dash + 1), pr.Last)) {
      return vizerror::Errorf("port range %#v: invalid last integer", ports);
    }
  } else {
    pr.Last = pr.First;
  }
  // Refuses "0" and "0-80" alike; the wildcard has already returned above.
  if (pr.First == 0) {
    return vizerror::Errorf("port range %#v: first port must be >0, or use '*' for wildcard",
                            ports);
  }
  // "443-80" fails here, while "80-80" passes as a single port.
  if (pr.Last < pr.First) {
    return vizerror::Errorf("port range %#v: last port %d is below first port %d", ports,
                            int(pr.Last), int(pr.First));
  }
  return std::pair{host, pr};
}

Result<ProtoPortRange> ParseProtoPortRange(std::string_view text) {
  if (text.empty()) return NewError("empty string");
  if (text == "*") return ProtoPortRange{0, PortRangeAny};
  std::string withProto;
  if (text.find(':') == std::string_view::npos) {
    // "80-443" becomes "*:80-443". text then points into withProto, which is declared outside this
    // block so that it lives through the parsing below.
    withProto = "*:" + std::string(text);
    text = withProto;
  }
  auto hp = ParseHostPortRange(text);
  if (!hp.ok()) return hp.err();
  auto& [host, ports] = *hp;
  // ParseHostPortRange accepts ":80" with an empty host, so it is turned away here.
  if (host.empty()) return NewError("empty protocol");
  ProtoPortRange out;
  out.Ports = ports;
  if (host != "*") {
    ipproto::Proto p;
    if (Error err = p.UnmarshalText(host)) return err;
    out.Proto = p;
  }
  return out;
}

}  // namespace hollin::vellcfg
