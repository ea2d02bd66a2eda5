/*
 * Builds the mesh key from raw bytes and moves it to and from JSON hex text. Reading works on
 * temporary copies and writes the key only after the length and digit checks have passed, then
 * wipes both copies.
 */
#include "types/key/derp.h"

#include <cstring>

#include "base/fmt.h"
#include "base/json/json.h"
#include "base/strconv.h"
#include "types/key/key_util.h"

namespace hollin::key {

const Error& ErrInvalidMeshKey() {
  // Allocated once and never destroyed, so the reference stays valid through process exit and
  // callers get the same object each time.
  static const Error& err = *new Error(NewError("invalid mesh key"));
  return err;
}

DERPMesh DERPMeshFromRaw32(std::span<const uint8_t> raw) {
  if (raw.size() != DERPMesh::Size) Fatal("key: DERPMeshFromRaw32 needs 32 bytes");
  DERPMesh k;
  std::memcpy(k.k_.data(), raw.data(), DERPMesh::Size);
  return k;
}

std::string DERPMesh::String() const { return detail::HexKey("", k_.span()); }

void DERPMesh::MarshalJSON(std::string& out) const {
  out.push_back('"');
  detail::AppendHexKey(out, "", k_.span());
  out.push_back('"');
}

Error DERPMesh::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (json::Unmarshal(raw, text)) text.clear();
  // Halving counts whole bytes: 64 digits give 32, while 62 give 31 and are refused.
  if (text.size() / 2 != Size) {
    return Errorf("types/key/derp: cannot unmarshal, incorrect size mesh key len: %d, must be %d, %w",
                  text.size() / 2, Size, ErrInvalidMeshKey());
  }
  Result<Bytes> decoded = HexDecode(text);
  if (!decoded.ok()) {
    return Errorf("types/key/derp: cannot unmarshal, invalid mesh key: %w", decoded.err());
  }
  // The size check above admits 65 digits, which the decoder refuses as odd.
  if (decoded->size() != Size) Fatal("key: DERPMesh decoded to the wrong size");
  std::memcpy(k_.data(), decoded->data(), Size);
  crypto::Wipe(*decoded);
  crypto::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  return {};
}

}  // namespace hollin::key
