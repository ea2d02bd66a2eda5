#include "types/logid/id.h"

#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/fmt.h"

namespace hollin::logid {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes aside and copies only on success, so a failed parse leaves dst as it was.
Error ParseID(std::string_view name, std::span<uint8_t, 32> dst, std::string_view text) {
  if (text.size() != 2 * dst.size()) {
    return Errorf("%s: invalid hex length: %d", name, text.size());
  }
  std::array<uint8_t, 32> tmp{};
  for (size_t i = 0; i < tmp.size(); i++) {
    int hi = FromHex(text[2 * i]), lo = FromHex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Name the first character that is not a hex digit, read as UTF-8.
      std::string_view rest = text;
      while (!rest.empty()) {
        Rune r = DecodeRune(rest);
        if (r.r >= 0x80 || FromHex(static_cast<char>(r.r)) < 0) {
          std::string c;
          AppendRune(c, r.r);
          return Errorf("%s: invalid hex character: %s", name, c);
        }
        rest.remove_prefix(static_cast<size_t>(r.size));
      }
      Fatal("logid: invalid hex without an invalid character");
    }
    tmp[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(dst.data(), tmp.data(), tmp.size());
  return {};
}

template <class Buf>
void AppendHex(Buf& out, const std::array<uint8_t, 32>& id) {
  size_t at = out.size();
  out.resize(at + 64);
  for (size_t i = 0; i < id.size(); i++) {
    out[at + 2 * i] = static_cast<typename Buf::value_type>(HexDigits[id[i] >> 4]);
    out[at + 2 * i + 1] = static_cast<typename Buf::value_type>(HexDigits[id[i] & 15]);
  }
}

int CompareIDs(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
  int c = std::memcmp(a.data(), b.data(), a.size());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool Zero(const std::array<uint8_t, 32>& id) {
  uint8_t acc = 0;
  for (uint8_t b : id) acc |= b;
  return acc == 0;
}

size_t HashID(const std::array<uint8_t, 32>& id) {
  // IDs are random or digests, so their leading bytes are already well mixed.
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

}  // namespace

Result<PrivateID> NewPrivateID() {
  PrivateID id;
  crypto::RandomBytes(id.id_);
  id.id_[0] &= 0xF8;
  id.id_[31] = static_cast<uint8_t>((id.id_[31] & 0x7F) | 0x40);
  return id;
}

Result<PrivateID> ParsePrivateID(std::string_view text) {
  PrivateID id;
  if (Error err = ParseID("logid.ParsePrivateID", id.id_, text)) return err;
  return id;
}

Result<PublicID> ParsePublicID(std::string_view text) {
  PublicID id;
  if (Error err = ParseID("logid.ParsePublicID", id.id_, text)) return err;
  return id;
}

bool PrivateID::IsZero() const { return Zero(id_); }
int PrivateID::Compare(const PrivateID& other) const { return CompareIDs(id_, other.id_); }

PublicID PrivateID::Public() const {
  PublicID pub;
  pub.id_ = crypto::Sha256Sum(id_);
  return pub;
}

std::string PrivateID::String() const {
  std::string s;
  AppendHex(s, id_);
  return s;
}
void PrivateID::AppendText(std::string& out) const { AppendHex(out, id_); }
void PrivateID::AppendText(Bytes& out) const { AppendHex(out, id_); }
Error PrivateID::UnmarshalText(std::string_view text) {
  return ParseID("logid.PrivateID", id_, text);
}

bool PublicID::IsZero() const { return Zero(id_); }
int PublicID::Compare(const PublicID& other) const { return CompareIDs(id_, other.id_); }

std::string PublicID::String() const {
  std::string s;
  AppendHex(s, id_);
  return s;
}
void PublicID::AppendText(std::string& out) const { AppendHex(out, id_); }
void PublicID::AppendText(Bytes& out) const { AppendHex(out, id_); }
Error PublicID::UnmarshalText(std::string_view text) {
  return ParseID("logid.ParsePublicID", id_, text);
}

}  // namespace hollin::logid

size_t std::hash<hollin::logid::PrivateID>::operator()(
    const hollin::logid::PrivateID& id) const noexcept {
  return hollin::logid::HashID(id.Raw());
}


size_t std::hash<hollin::logid::PublicID>::operator()(
    const hollin::logid::PublicID& id) const noexcept {
  return hollin::logid::HashID(id.Raw());
}
