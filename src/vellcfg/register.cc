#include "vellcfg/register.h"

#include "base/fmt.h"

namespace hollin::vellcfg {

namespace {
constexpr std::string_view kSignatureTypeNames[] = {"signature-none", "signature-unknown",
                                                    "signature-v1", "signature-v2"};
}

std::string String(SignatureType t) {
  auto n = static_cast<int>(t);
  if (n >= 0 && n <= 3) return std::string(kSignatureTypeNames[n]);
  return Sprintf("signature-unknown(%d)", n);
}

std::string MarshalText(SignatureType t) { return String(t); }

void AppendText(std::string& out, SignatureType t) { out += String(t); }

Error UnmarshalText(SignatureType& t, std::string_view text) {
  if (text == "signature-none") {
    t = SignatureType::None;
  } else if (text == "signature-v1") {
    t = SignatureType::V1;
  } else if (text == "signature-v2") {
    t = SignatureType::V2;
  } else {
    t = SignatureType::Unknown;
    constexpr std::string_view prefix = "signature-unknown(";
    if (text.starts_with(prefix) && text.ends_with(")")) {
      auto n = ParseInt(text.substr(prefix.size(), text.size() - prefix.size() - 1), 10, 32);
      if (n.ok()) t = static_cast<SignatureType>(*n);
    }
  }
  return {};
}

}  // namespace hollin::vellcfg
