/*
 * Pins down the exact results and error texts of the DNS name helpers: ToFQDN and the FQDN
 * operations, label validation, suffix matching, and the cleaning of free-form hostnames into
 * labels. Each group is a table run through one loop, with SCOPED_TRACE naming the failing row.
 * Many inputs break several rules at once, so the expected text also fixes the order in which
 * rules are applied. The validators reject bad input with an error that must also be a vizerror,
 * whereas the sanitizers return no error and may yield an empty string.
 */
#include "util/dnsname/dnsname.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/fmt.h"
#include "util/vizerror/vizerror.h"

namespace hollin::dnsname {
namespace {

// A body of exactly n bytes made of labels of at most 63 bytes.
std::string NameOfLength(size_t n) {
  std::string s;
  while (s.size() < n) {
    if (!s.empty()) s.push_back('.');
    // For n = 253 this gives labels of 63, 63, 63 and 61 bytes with three dots: 250 + 3 = 253.
    size_t take = std::min<size_t>(63, n - s.size());
    s.append(take, 'a');
  }
  return s;
}

TEST(ToFQDNTest, NamesAndErrors) {
  const std::string label64(64, 'x');
  const std::string body253 = NameOfLength(253);
  const std::string body254 = NameOfLength(254);
  ASSERT_EQ(body253.size(), 253u);
  ASSERT_EQ(body254.size(), 254u);
  struct Case {
    std::string in;
    std::string want;  // the FQDN, or the error text
    bool ok;
  };
  // One leading and one trailing dot are dropped, so ".." becomes the root, but "a.." still leaves
  // an empty last label. The quoted texts show the order: the character check sees the name with
  // its trailing dot ("my host.example."), while the length check sees it without, which is why
  // 253 bytes plus a dot still pass.
  const std::vector<Case> cases = {
      {"", ".", true},
      {".", ".", true},
      {"..", ".", true},
      {"example.com", "example.com.", true},
      {".example.com.", "example.com.", true},
      {"example.com.", "example.com.", true},
      {"Foo.Example.COM", "Foo.Example.COM.", true},
      {"\xc3\xbcml\xc3\xa4ut.de", "\xc3\xbcml\xc3\xa4ut.de.", true},
      {"_service._tcp.local", "_service._tcp.local.", true},
      {body253, body253 + ".", true},
      {body253 + ".", body253 + ".", true},
      {body254, "\"" + body254 + "\" is too long to be a DNS name", false},
      {body254 + ".", "\"" + body254 + "\" is too long to be a DNS name", false},
      {label64 + ".example.com", "\"" + label64 + "\" is not a valid DNS label", false},
      // The last label is held to the same rules as the others.
      {"example." + label64, "\"" + label64 + "\" is not a valid DNS label", false},
      {label64 + ".", "\"" + label64 + "\" is not a valid DNS label", false},
      {"a..b", "\"\" is not a valid DNS label", false},
      {"a..", "\"\" is not a valid DNS label", false},
      {"..a", "\"\" is not a valid DNS label", false},
      {"my host.example.", "\"my host.example.\" contains invalid character ' '", false},
      {".my host", "\"my host\" contains invalid character ' '", false},
      {"a\tb", "\"a\\tb\" contains invalid character '\\t'", false},
      {"del\x7f.com", "\"del\\x7f.com\" contains invalid character '\\x7f'", false},
      {std::string("nul\0.com", 8), "\"nul\\x00.com\" contains invalid character '\\x00'", false},
      // Bad characters are reported before bad labels.
      {"a..b c", "\"a..b c\" contains invalid character ' '", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ToFQDN(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(r->String(), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << r->String();
      EXPECT_EQ(r.err().Message(), c.want);
      // The text alone is not enough: callers must also be able to find a vizerror in the returned
      // error.
      EXPECT_NE(vizerror::As(r.err()), nullptr);
    }
  }
}

TEST(FQDNTest, Operations) {
  struct Case {
    const char* name;
    const char* withoutDot;
    const char* parent;
    int labels;
  };
  // The parent of a single-label name is the empty FQDN, not the root ".", and the root's own
  // parent is empty too.
  const std::vector<Case> cases = {
      {".", "", "", 0},
      {"c.", "c", "", 1},
      {"a.b.", "a.b", "b.", 2},
      {"a.b.c.", "a.b.c", "b.c.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FQDN f = *ToFQDN(c.name);
    EXPECT_EQ(f.WithoutTrailingDot(), c.withoutDot);
    EXPECT_EQ(f.Parent().String(), c.parent);
    EXPECT_EQ(f.NumLabels(), c.labels);
  }
  // A default FQDN holds no text at all, so there is no final dot to strip.
  EXPECT_EQ(FQDN().WithoutTrailingDot(), "");

  struct ContainsCase {
    const char* outer;
    const char* inner;
    bool want;
  };
  // A match has to fall on a label boundary: "aexample.net." ends in the same bytes as
  // "example.net." but is a different name. A name contains itself, and the root contains whatever
  // is asked here.
  const std::vector<ContainsCase> contains = {
      {"example.net.", "a.example.net.", true},
      {"example.net.", "example.net.", true},
      {"example.net.", "aexample.net.", false},
      {"example.net.", "net.", false},
      {"a.example.net.", "example.net.", false},
      {".", "anything.at.all.", true},
      {".", ".", true},
      {"Example.net.", "a.example.net.", false},  // byte-wise
  };
  for (const ContainsCase& c : contains) {
    SCOPED_TRACE(std::string(c.outer) + " " + c.inner);
    EXPECT_EQ(ToFQDN(c.outer)->Contains(*ToFQDN(c.inner)), c.want);
  }

  // The key is made from undotted text and looked up with dotted text, so both must hold the same
  // normalised name and hash alike.
  std::unordered_map<FQDN, int> routes{{*ToFQDN("corp.example"), 1}};
  EXPECT_EQ(routes.count(FQDN("corp.example.")), 1u);
}

TEST(ValidLabelTest, RulesInOrder) {
  // Too long, starting with a hyphen and ending in an underscore, this label breaks several rules;
  // its row expects just the length message, so length has to be tested before the characters.
  const std::string long64 = "-" + std::string(62, 'a') + "_";
  ASSERT_EQ(long64.size(), 64u);
  struct Case {
    std::string in;
    const char* want;  // empty: valid
  };
  // Characters are checked byte by byte: in the last row the byte 0xC3 is reported as the code
  // point U+00C3, which is itself printed as the two bytes C3 83.
  const std::vector<Case> cases = {
      {"abc", ""},
      {"ABC-123", ""},
      {"a", ""},
      {"a-b-c", ""},
      {std::string(63, 'z'), ""},
      {"", "empty DNS label"},
      {long64, "is too long, max length is 63 bytes"},
      {"-abc", "is not a valid DNS label: must start with a letter or number"},
      {"abc-", "is not a valid DNS label: must end with a letter or number"},
      {"a_b", "is not a valid DNS label: contains invalid character '_'"},
      {"a.b", "is not a valid DNS label: contains invalid character '.'"},
      {"a\xc3\xa9z", "is not a valid DNS label: contains invalid character '\xc3\x83'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Error err = ValidLabel(c.in);
    if (*c.want == '\0') {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    std::string want = c.want;
    // The messages start with the quoted label, except the one for an empty label.
    if (!c.in.empty()) want = Sprintf("%q ", c.in) + want;
    EXPECT_EQ(err.Message(), want);
    EXPECT_NE(vizerror::As(err), nullptr);
  }
  // ValidLabelLike takes its limit from the caller, so 100 bytes pass here although ValidLabel
  // stops at 63.
  EXPECT_FALSE(ValidLabelLike(std::string(100, 'a'), 100));
  EXPECT_EQ(ValidLabelLike("abcd", 3).Message(), "\"abcd\" is too long, max length is 3 bytes");
}

TEST(SuffixTest, HasSuffixAndTrimSuffix) {
  struct Case {
    const char* name;
    const char* suffix;
    bool has;
    const char* trimmed;
  };
  // Up to one dot at either end of the suffix is ignored, so "..b.c.." does not match. A name
  // equal to the suffix does not match either, since nothing would remain in front. TrimSuffix
  // drops the name's trailing dot even when there is no match: "x.y." with "z" gives "x.y".
  const std::vector<Case> cases = {
      {"foo.example.com", ".example.com.", true, "foo"},
      {"foo.example.com.", "example.com", true, "foo"},
      {"a.b.c.", "b.c", true, "a"},
      {"a.b.c", "..b.c..", false, "a.b.c"},
      {"example.com", "example.com", false, "example.com"},
      {"example.com.", "example.com.", false, "example.com"},
      {"fooexample.com", "example.com", false, "fooexample.com"},
      {"x.y.", "z", false, "x.y"},
      {"x.y", "", false, "x.y"},
      {"x.y.", ".", false, "x.y"},
      {"laptop.example.net.", "example.net", true, "laptop"},
      {"Laptop.Example.net", "example.net", false, "Laptop.Example.net"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.suffix);
    EXPECT_EQ(HasSuffix(c.name, c.suffix), c.has);
    EXPECT_EQ(TrimSuffix(c.name, c.suffix), c.trimmed);
  }
}

TEST(SanitizeTest, HostnamesToLabels) {
  struct Case {
    std::string in;
    std::string label;     // SanitizeLabel
    std::string hostname;  // SanitizeHostname
  };
  // SanitizeHostname takes off the common suffixes before lowercasing, so "box.LOCAL" keeps its
  // ending as "-local". In the last row the cut at 63 bytes leaves 62 letters and a space, and the
  // space is then trimmed from the end.
  const std::vector<Case> cases = {
      {"My Laptop (2)", "my-laptop-2", "my-laptop-2"},
      {"Work's-Laptop.local", "works-laptop-local", "works-laptop"},
      {"host.lan.local", "host-lan-local", "host"},
      {"box.localdomain", "box-localdomain", "box"},
      {"box.LOCAL", "box-local", "box-local"},
      {"user@host_name", "user-host-name", "user-host-name"},
      {"--==--", "", ""},
      {"", "", ""},
      {"\xc3\xa9t\xc3\xa9 ", "t", "t"},
      // Only the first 63 bytes count.
      {std::string(70, 'A'), std::string(63, 'a'), std::string(63, 'a')},
      {std::string(62, 'b') + " (x)", std::string(62, 'b'), std::string(62, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeLabel(c.in), c.label);
    EXPECT_EQ(SanitizeHostname(c.in), c.hostname);
    if (!c.label.empty()) {
      EXPECT_FALSE(ValidLabel(c.label));
    }
  }
  // Suffixes come off in a single pass in the order .local, .localdomain, .lan. In "a.local.lan"
  // the turn of .local is over by the time .lan is removed, so "a.local" remains.
  EXPECT_EQ(TrimCommonSuffixes("a.lan.localdomain.local"), "a");
  EXPECT_EQ(TrimCommonSuffixes("a.local.lan"), "a.local");
  EXPECT_EQ(FirstLabel("laptop.example.net."), "laptop");
  EXPECT_EQ(FirstLabel("laptop"), "laptop");
  EXPECT_EQ(FirstLabel(".x"), "");
}

}  // namespace
}  // namespace hollin::dnsname
