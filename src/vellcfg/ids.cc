#include "vellcfg/ids.h"

#include "base/strconv.h"

namespace hollin::vellcfg {

std::string String(NodeID id) { return "nodeid:" + std::to_string(static_cast<int64_t>(id)); }
std::string String(UserID id) { return "userid:" + std::to_string(static_cast<int64_t>(id)); }
std::string String(LoginID id) { return "loginid:" + std::to_string(static_cast<int64_t>(id)); }

Result<DERPRegionID> ParseDERPRegionID(std::string_view text) {
  auto n = ParseInt(text, 10, 64);
  if (!n.ok()) return n.err();
  DERPRegionID id(*n);
  if (!id.IsValid()) return Errorf("invalid region ID: %s", text);
  return id;
}

Error DERPRegionID::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  // Only an integer: the raw text is valid JSON, so this rejects strings, fractions and
  // exponents, and ParseInt rejects what does not fit 64 bits.
  auto n = ParseInt(raw, 10, 64);
  if (!n.ok()) return Errorf("invalid region ID: %s", raw);
  v_ = *n;
  return {};
}

Error DERPRegionID::UnmarshalText(std::string_view text) {
  auto id = ParseDERPRegionID(text);
  if (!id.ok()) return id.err();
  *this = *id;
  return {};
}

}  // namespace hollin::vellcfg
