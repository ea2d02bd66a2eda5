/*
 * Runs resolv.conf text through Parse and ParseFile and checks the servers, the search domains or
 * the error that come back. One test works from a table of strings; the other writes files at the
 * size limit and one byte past it, then parses them from disk.
 */
#include "net/dns/resolvconffile/resolvconffile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fmt.h"

namespace hollin::resolvconffile {
namespace {

TEST(ResolvConf, Parse) {
  struct Case {
    const char* in;
    std::vector<std::string> ns, search;
    const char* err;  // empty: no error
  };
  const Case cases[] = {
      {"nameserver 10.0.0.1 # the router\nnameserver ::1\n", {"10.0.0.1", "::1"}, {}, ""},
      {"  options ndots:5\ndomain x\n#nameserver 1.1.1.1\n\n", {}, {}, ""},
      {"search a b\tc\n", {}, {"a.", "b.", "c."}, ""},
      {"nameserver fe80::1%eth0\n", {"fe80::1%eth0"}, {}, ""},
      {"nameserver10.0.0.1\n", {}, {}, "missing space after \"nameserver\" in \"nameserver10.0.0.1\""},
      {"search\n", {}, {}, "missing space after \"search\" in \"search\""},
      {"nameserver\n", {}, {}, "missing space after \"nameserver\" in \"nameserver\""},
      {"nameserver 1.2.3\n", {}, {}, "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"search a..b\n", {}, {}, "parsing search domain \"a..b\" in \"search a..b\": "},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      // Compares just the first strlen(c.err) bytes, so a row may stop where a nested error's own
      // wording begins, as the "a..b" row does after its last colon.
      EXPECT_EQ(r.err().Message().substr(0, strlen(c.err)), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << r.err().Message();
    std::vector<std::string> ns, search;
    for (auto& a : r->Nameservers) ns.push_back(a.String());
    for (auto& d : r->SearchDomains) search.push_back(d.String());
    EXPECT_EQ(ns, c.ns) << c.in;
    EXPECT_EQ(search, c.search) << c.in;
  }
}

TEST(ResolvConf, FileSizeLimit) {
  const char* tmp = std::getenv("HOLLIN_TEST_TMP");
  std::string dir = tmp ? tmp : "/tmp";
  (void)system(("mkdir -p " + dir).c_str());
  for (size_t size : {10240, 10241}) {
    std::string path = dir + Sprintf("/resolv-%d.conf", size);
    std::string body = "nameserver 10.0.0.1\n";
    // The nameserver line is 20 bytes, so 10220 or 10221 '#' follow as one comment line. It adds
    // no server, and the 10240-byte file stays valid.
    body.append(size - body.size(), '#');
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ParseFile reads it.
    std::ofstream(path) << body;
    auto r = ParseFile(path);
    if (size == 10240) {
      ASSERT_TRUE(r.ok()) << r.err().Message();
      EXPECT_EQ(r->Nameservers.size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().Message(), Sprintf("unexpectedly large %q file: 10241 bytes", path));
    }
  }
}

}  // namespace
}  // namespace hollin::resolvconffile
