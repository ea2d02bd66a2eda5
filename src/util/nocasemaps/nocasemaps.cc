#include "util/nocasemaps/nocasemaps.h"

#include <algorithm>
#include <cstring>

#include "base/strconv.h"
#include "util/nocasemaps/lower_table.h"

namespace hollin::nocasemaps {

char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  const detail::LowerRange* end = detail::kLower + detail::kLowerLen;
  const detail::LowerRange* it = std::upper_bound(
      detail::kLower, end, uint32_t(r),
      [](uint32_t v, const detail::LowerRange& lr) { return v < lr.lo; });
  if (it == detail::kLower) return r;
  --it;
  return uint32_t(r) <= it->hi ? char32_t(int32_t(r) + it->delta) : r;
}

namespace {

// Calls emit with the lowered UTF-8 bytes of s, piece by piece.
template <class Emit>
void Lower(std::string_view s, Emit&& emit) {
  std::string enc;
  while (!s.empty()) {
    unsigned char c = s[0];
    if (c < 0x80) {
      char l = c >= 'A' && c <= 'Z' ? char(c + 32) : char(c);
      emit(std::string_view(&l, 1));
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    enc.clear();
    AppendRune(enc, r.r == RuneError ? RuneError : ToLower(r.r));
    emit(std::string_view(enc));
    s.remove_prefix(size_t(r.size));
  }
}

}  // namespace

void AppendToLower(std::string& dst, std::string_view s) {
  Lower(s, [&](std::string_view piece) { dst.append(piece); });
}

namespace detail {

bool NeedsLowering(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  }
  return false;
}

LowerKey::LowerKey(std::string_view s) {
  Lower(s, [&](std::string_view piece) {
    if (heap_.empty() && n_ + piece.size() <= kStack) {
      std::memcpy(stack_ + n_, piece.data(), piece.size());
      n_ += piece.size();
      return;
    }
    if (heap_.empty()) heap_.assign(stack_, n_);
    heap_.append(piece);
  });
}

}  // namespace detail

}  // namespace hollin::nocasemaps
