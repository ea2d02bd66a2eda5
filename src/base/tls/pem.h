// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" headers, base64 body, "-----END TYPE-----".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::tls {

struct PemBlock {
  std::string Type;
  std::map<std::string, std::string> Headers;
  std::string Bytes;
};

struct PemDecoded {
  PemBlock block;
  // The input after the block's END line.
  std::string_view rest;
};

// The first well-formed block in data (text before it is skipped), or nothing.
std::optional<PemDecoded> PemDecode(std::string_view data);
// Every well-formed block, in order.
std::vector<PemBlock> PemDecodeAll(std::string_view data);
// The block as text, the body wrapped at 64 columns.
std::string PemEncode(const PemBlock& b);
std::string PemEncode(std::string_view type, std::string_view der);

}  // namespace hollin::tls
