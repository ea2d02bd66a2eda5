// DNS names as the whole node treats them: fully qualified names (FQDN), label validation,
// suffix tests and trimming, and turning host names into labels. Comparisons are byte-wise and
// case-sensitive. Errors made here are user-visible (vizerror): their text may be shown as is.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace hollin::dnsname {

// Without the trailing dot, a name holds at most this many bytes.
inline constexpr size_t MaxNameLength = 253;
inline constexpr size_t MaxLabelLength = 63;

// A fully qualified name with exactly one trailing dot; "." is the root. ToFQDN makes checked
// values; the text constructor takes a text as it is (as JSON does), for names known to be good.
class FQDN {
 public:
  FQDN() = default;
  explicit FQDN(std::string_view s) : s_(s) {}

  // The name without its trailing dot.
  std::string WithoutTrailingDot() const;
  // The name after its first label ("a.b.c." gives "b.c."); empty for "." and a one-label name.
  FQDN Parent() const;
  // 0 for "."; else the number of labels.
  int NumLabels() const;
  // Whether other is this name or lies under it: example.net. contains a.example.net. but not
  // aexample.net.; "." contains every name.
  bool Contains(const FQDN& other) const;

  const std::string& String() const { return s_; }
  bool empty() const { return s_.empty(); }

  // JSON form: the text as it is.
  std::string MarshalText() const { return s_; }
  Error UnmarshalText(std::string_view text) {
    s_.assign(text);
    return {};
  }

  friend bool operator==(const FQDN&, const FQDN&) = default;
  friend std::strong_ordering operator<=>(const FQDN& a, const FQDN& b) {
    return a.s_.compare(b.s_) <=> 0;  // libc++ 15 has no <=> for strings
  }

 private:
  std::string s_;
};

// The FQDN of a name: "" and "." give "."; one leading dot is dropped and a trailing dot added
// when missing. Errors: "%q is too long to be a DNS name", "%q contains invalid character %q",
// "%q is not a valid DNS label" (an empty label or one over 63 bytes, the last label included).
Result<FQDN> ToFQDN(std::string_view s);

// No error when s is a label of letters, digits and inner hyphens, at most maxLen bytes long.
Error ValidLabelLike(std::string_view s, size_t maxLen);
Error ValidLabel(std::string_view s);

// Whether name ends with suffix at a label boundary and has at least one label before it; one
// trailing dot of each and one leading dot of the suffix are ignored.
bool HasSuffix(std::string_view name, std::string_view suffix);
// name without suffix (when HasSuffix holds) and without a trailing dot.
std::string TrimSuffix(std::string_view name, std::string_view suffix);
// host without a trailing ".local", then ".localdomain", then ".lan".
std::string TrimCommonSuffixes(std::string_view host);
// A lowercase label made from s: "My Laptop (2)" gives "my-laptop-2". May be empty.
std::string SanitizeLabel(std::string_view s);
std::string SanitizeHostname(std::string_view host);
// The text before the first dot; all of name when it has none.
std::string FirstLabel(std::string_view name);

}  // namespace hollin::dnsname

template <>
struct std::hash<hollin::dnsname::FQDN> {
  size_t operator()(const hollin::dnsname::FQDN& f) const noexcept {
    return std::hash<std::string>()(f.String());
  }
};
