/*
 * Turns a label into its name by using the label's number as an index into a table, so the table
 * must keep the enum's order.
 */
#include "net/sockstats/sockstats.h"

namespace hollin::sockstats {

std::string String(Label l) {
  static const char* names[] = {"ControlClientAuto", "ControlClientDialer", "DERPHTTPClient", "LogvellLogger",
                                "DNSForwarderDoH",   "DNSForwarderUDP",     "NetcheckClient", "PortmapperClient",
                                "MagicsockConnUDP4", "MagicsockConnUDP6",   "NetlogLogger",   "SockstatlogLogger",
                                "DNSForwarderTCP"};
  auto v = static_cast<unsigned>(l);
  // A value past the table, such as 13, becomes "Label(13)".
  if (v < sizeof names / sizeof names[0]) return names[v];
  return "Label(" + std::to_string(v) + ")";
}

}  // namespace hollin::sockstats
