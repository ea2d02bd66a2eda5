#include "internal/core/hostmap.h"

#include "base/strconv.h"

namespace hollin::core {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpaceRune(r.r) || r.size == 0) break;
    s.remove_prefix(size_t(r.size));
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpaceRune(r.r) || r.size == 0) break;
    s.remove_suffix(size_t(r.size));
  }
  return s;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

HostMap parseHostMap(std::string_view text) {
  HostMap m;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0 && eq + 1 < piece.size()) {
      m.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return m;
}

std::optional<std::string> LookupHostMap(const HostMap& m, std::string_view host) {
  if (auto it = m.find(host); it != m.end()) return it->second;
  size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view first = host.substr(0, dot);
  std::string_view parent = host.substr(dot + 1);

  std::string dashed;  // what follows the first label's last "-", under the same parent
  if (size_t dash = first.rfind('-'); dash != std::string_view::npos && dash > 0) {
    dashed.append(first.substr(dash + 1)).append(".").append(parent);
  }
  std::string dotParent = "." + std::string(parent);
  std::string dashFirst = "-" + std::string(first);

  for (const auto& [k, addr] : m) {
    std::string_view key = k;
    if (key == parent) return addr;
    if (!dashed.empty() && key == dashed) return addr;
    if (HasSuffix(key, dotParent)) {
      std::string_view kf = key;
      if (size_t j = key.find('.'); j != std::string_view::npos && j > 0) kf = key.substr(0, j);
      if (HasSuffix(first, "-" + std::string(kf)) || HasSuffix(kf, dashFirst)) return addr;
    }
  }
  return std::nullopt;
}

}  // namespace hollin::core
