// Names of the node's socket users for socket statistics (none are collected in this system).
#pragma once

#include <cstdint>
#include <string>

namespace hollin::sockstats {

enum class Label : uint8_t {
  ControlClientAuto = 0,
  ControlClientDialer = 1,
  DERPHTTPClient = 2,
  LogvellLogger = 3,
  DNSForwarderDoH = 4,
  DNSForwarderUDP = 5,
  NetcheckClient = 6,
  PortmapperClient = 7,
  MagicsockConnUDP4 = 8,
  MagicsockConnUDP6 = 9,
  NetlogLogger = 10,
  SockstatlogLogger = 11,
  DNSForwarderTCP = 12,
};

std::string String(Label l);

}  // namespace hollin::sockstats
