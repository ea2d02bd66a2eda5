/*
 * Checks, compares and trims DNS names as plain bytes. ToFQDN establishes the single trailing dot
 * that the FQDN methods count on, while the free functions accept names with or without it. Suffix
 * tests look for a dot in front of the match, so they hold only at label boundaries. The
 * sanitizing functions drop or replace what does not fit instead of reporting an error.
 */
#include "util/dnsname/dnsname.h"

#include <cstdint>

#include "util/vizerror/vizerror.h"

namespace hollin::dnsname {

namespace {

// ASCII only and independent of the locale; bytes from 0x80 up are not alphanumeric.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsSeparator(char c) { return c == ' ' || c == '.' || c == '@' || c == '_'; }

std::string_view TrimOneSuffix(std::string_view s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) {
    s.remove_suffix(suffix.size());
  }
  return s;
}

std::string_view TrimOnePrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::string FQDN::WithoutTrailingDot() const {
  if (s_.empty()) return {};
  // Cuts the last byte without checking that it is a dot, so it relies on the class's invariant.
  // "." gives an empty string.
  return s_.substr(0, s_.size() - 1);
}

FQDN FQDN::Parent() const {
  size_t dot = s_.find('.');
  // The parent of "com." is the empty FQDN, not ".", so a loop over parents can end on empty().
  if (dot == std::string::npos || dot + 1 == s_.size()) return FQDN();
  return FQDN(std::string_view(s_).substr(dot + 1));
}

int FQDN::NumLabels() const {
  if (s_ == ".") return 0;
  int n = 0;
  // Each label ends in one dot, so "a.b." counts 2. The root has a dot but no label, hence the
  // case above.
  for (char c : s_) n += c == '.';
  return n;
}

bool FQDN::Contains(const FQDN& other) const {
  if (other.s_ == s_ || s_ == ".") return true;
  const std::string& o = other.s_;
  // For "example.net." (12 bytes) and "a.example.net." (14), the byte checked is at index 1, a
  // dot.
  return o.size() > s_.size() && o.compare(o.size() - s_.size(), s_.size(), s_) == 0 &&
         o[o.size() - s_.size() - 1] == '.';
}

Result<FQDN> ToFQDN(std::string_view s) {
  if (s.empty() || s == ".") return FQDN(".");
  if (s.front() == '.') s.remove_prefix(1);
  const std::string_view name = s;
  std::string_view body = TrimOneSuffix(name, ".");
  if (body.empty()) return FQDN(".");  // the input was ".."
  if (body.size() > MaxNameLength) {
    return vizerror::Errorf("%q is too long to be a DNS name", body);
  }
  for (char c : body) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control character
    // test; they are accepted.
    auto b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b == 0x7f) {
      return vizerror::Errorf("%q contains invalid character %q", name, b);
    }
  }
  // Every label, the last one too: a name with an over-long or empty last label ("a.." would
  // keep two trailing dots) is no more a DNS name than one with such a label in the middle.
  size_t start = 0;
  // Runs one step past the end to check the last label too. In "a..b" the second dot finds an
  // empty label at i = 2.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '.') continue;
    std::string_view label = body.substr(start, i - start);
    if (label.empty() || label.size() > MaxLabelLength) {
      return vizerror::Errorf("%q is not a valid DNS label", label);
    }
    start = i + 1;
  }
  std::string out(name);
  if (out.back() != '.') out.push_back('.');
  return FQDN(out);
}

Error ValidLabelLike(std::string_view s, size_t maxLen) {
  if (s.empty()) return vizerror::New("empty DNS label");
  if (s.size() > maxLen) {
    return vizerror::Errorf("%q is too long, max length is %d bytes", s, maxLen);
  }
  if (!IsAlnum(s.front())) {
    return vizerror::Errorf("%q is not a valid DNS label: must start with a letter or number", s);
  }
  if (!IsAlnum(s.back())) {
    return vizerror::Errorf("%q is not a valid DNS label: must end with a letter or number", s);
  }
  // Both ends are already checked, so only inner bytes may be hyphens. A one-byte label skips the
  // loop.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (!IsAlnum(s[i]) && s[i] != '-') {
      return vizerror::Errorf("%q is not a valid DNS label: contains invalid character %q", s,
                              static_cast<uint8_t>(s[i]));
    }
  }
  return {};
}

Error ValidLabel(std::string_view s) { return ValidLabelLike(s, MaxLabelLength); }

bool HasSuffix(std::string_view name, std::string_view suffix) {
  name = TrimOneSuffix(name, ".");
  suffix = TrimOneSuffix(suffix, ".");
  suffix = TrimOnePrefix(suffix, ".");
  // Requiring a longer name also keeps the index below from wrapping around.
  if (suffix.empty() || name.size() <= suffix.size()) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  return name[name.size() - suffix.size() - 1] == '.';
}

std::string TrimSuffix(std::string_view name, std::string_view suffix) {
  if (HasSuffix(name, suffix)) {
    name = TrimOneSuffix(name, ".");
    while (!suffix.empty() && suffix.front() == '.') suffix.remove_prefix(1);
    while (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
    // Leaves the boundary dot: "a.example.net" without "example.net" is "a.", and the return drops
    // that dot.
    name = TrimOneSuffix(name, suffix);
  }
  return std::string(TrimOneSuffix(name, "."));
}

std::string TrimCommonSuffixes(std::string_view host) {
  // The order matters: "a.lan.local" becomes "a", but "a.local.lan" becomes "a.local".
  host = TrimOneSuffix(host, ".local");
  host = TrimOneSuffix(host, ".localdomain");
  host = TrimOneSuffix(host, ".lan");
  return std::string(host);
}

std::string SanitizeLabel(std::string_view s) {
  // Cuts before trimming, so that a cut just after a separator cannot leave a hyphen at the end.
  // The output never grows, so it stays within the limit.
  s = s.substr(0, MaxLabelLength);
  while (!s.empty() && !IsAlnum(s.front())) s.remove_prefix(1);
  while (!s.empty() && !IsAlnum(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i != 0 && i + 1 != s.size() && IsSeparator(c)) {
      out.push_back('-');
    } else if (IsAlnum(c) || c == '-') {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
    }
  }
  return out;
}

std::string SanitizeHostname(std::string_view host) {
  // Suffixes go first, while their dots still exist: "My-Mac.local" gives "my-mac", not
  // "my-mac-local".
  return SanitizeLabel(TrimCommonSuffixes(host));
}

// A leading dot gives an empty string.
std::string FirstLabel(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

}  // namespace hollin::dnsname
