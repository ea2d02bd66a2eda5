/*
 * Tests how Detect() works out which cloud a machine runs on: from firmware files alone where they
 * are conclusive, otherwise, for some firmware values, by probing a metadata service. The fixture
 * builds an Environment from a throwaway firmware directory and the address of a MetadataStub,
 * whose recorded requests show whether and how a probe was sent. Detector wraps the same detection
 * and keeps its first answer. A last test checks the resolver address and internal TLD flag of
 * each cloud.
 */
#include "util/cloudenv/cloudenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/task.h"
#include "support/metadata_stub.h"
#include "types/logger/stdlog/stdlog.h"

namespace hollin::cloudenv {

// gtest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of Cloud,
// outside the anonymous one. Failed comparisons then show the cloud's name.
void PrintTo(const Cloud& c, std::ostream* os) { *os << '"' << c.String() << '"'; }

namespace {

using testsupport::MetadataStub;

// Each line in headers must bring its own \r\n, because Content-Length is appended directly behind
// it. The length is computed from body, so a reader knows where the reply ends.
std::string Reply(std::string_view statusLine, std::string_view headers, std::string_view body = "") {
  return std::string(statusLine) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class CloudEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("HOLLIN_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    // The result is ignored because the directory usually exists already.
    mkdir(root.c_str(), 0755);
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string of its own.
    std::string tmpl = root + "/cloudenv-XXXXXX";
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A firmware directory holding the given files.
  Environment Firmware(const std::map<std::string, std::string>& files, std::string addr = "") {
    // The counter gives each call a new directory, so cases in one test never see each other's
    // files.
    std::string d = dir_ + "/dmi" + std::to_string(n_++);
    mkdir(d.c_str(), 0755);
    for (const auto& [name, content] : files) std::ofstream(d + "/" + name) << content;
    Environment env;
    env.dmiDir = d;
    env.metadataAddr = std::move(addr);
    // Bounds the wait in the test with a silent service.
    env.probeTimeout = std::chrono::milliseconds(500);
    return env;
  }

  std::string dir_;
  int n_ = 0;
};

// Method and target as the stub's reply tables use them; the tests also match them against the
// start of the recorded requests.
const std::string kToken = "PUT /latest/api/token";
const std::string kCompute = "GET /metadata/instance/compute?api-version=2021-02-01";

TEST_F(CloudEnvTest, FirmwareAloneDecides) {
  MetadataStub stub({});
  struct Case {
    std::map<std::string, std::string> files;
    Cloud want;
  };
  // "Xen.amazon" counts as AWS but a bare "amazon" does not. The newline and the blanks around
  // "Hetzner" must be ignored. An ordinary laptop's firmware gives the empty Cloud without a
  // request.
  const std::vector<Case> cases = {
      {{{"bios_vendor", "Amazon EC2\n"}}, AWS},
      {{{"bios_vendor", "Xen.amazon"}}, AWS},
      {{{"bios_vendor", "amazon"}}, Cloud()},
      {{{"sys_vendor", "DigitalOcean\n"}}, DigitalOcean},
      {{{"sys_vendor", "  Hetzner "}}, Hetzner},
      {{{"product_name", "Google Compute Engine\n"}}, GCP},
      {{{"product_name", "ThinkPad X1"}, {"sys_vendor", "LENOVO"}}, Cloud()},
      {{}, Cloud()},  // a phone: no firmware files
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Detect(Firmware(c.files, stub.Addr())), c.want)
        << (c.files.empty() ? "no files" : c.files.begin()->second);
  }
  EXPECT_TRUE(stub.Heads().empty()) << "no case may send a probe";
}

TEST_F(CloudEnvTest, ProbeOfTheMetadataService) {
  const std::string azureDoc = R"({"azEnvironment":"AzurePublicCloud","location":"westeurope"})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> firmware;
    std::map<std::string, std::string> replies;
    Cloud want;
    size_t requests;
  };
  // A Google flavor header or an EC2ws server header settles the matter in the first reply, even
  // with status 405 or 401. A Microsoft server header leads to a second request for the compute
  // document. Azure then follows from azEnvironment being there, whatever it says: "AzureStack"
  // counts, while a missing field or a body that is not JSON gives the empty Cloud.
  const std::vector<Case> cases = {
      {"google flavor", {{"product_name", "Google"}},
       {{kToken, Reply("HTTP/1.1 405 Method Not Allowed", "Metadata-Flavor: Google\r\n")}}, GCP, 1},
      {"ec2 server, any status", {{"product_name", "Virtual Machine"}},
       {{kToken, Reply("HTTP/1.1 401 Unauthorized", "Server: EC2ws\r\n")}}, AWS, 1},
      {"azure", {{"bios_vendor", "Microsoft Corporation"}},
       {{kToken, Reply("HTTP/1.1 400 Bad Request", "Server: Microsoft-IIS/10.0\r\n")},
        {kCompute, Reply("HTTP/1.1 200 OK", "Content-Type: application/json\r\n", azureDoc)}},
       Azure, 2},
      {"azure without azEnvironment", {{"bios_vendor", "Microsoft Corporation"}},
       {{kToken, Reply("HTTP/1.1 400 Bad Request", "Server: Microsoft-IIS/10.0\r\n")},
        {kCompute, Reply("HTTP/1.1 200 OK", "", R"({"location":"westeurope"})")}},
       Cloud(), 2},
      {"azure with a broken document", {{"bios_vendor", "Microsoft Corporation"}},
       {{kToken, Reply("HTTP/1.1 400 Bad Request", "Server: Microsoft-HTTPAPI/2.0\r\n")},
        {kCompute, Reply("HTTP/1.1 200 OK", "", "<html>")}},
       Cloud(), 2},
      {"other environment", {{"bios_vendor", "Microsoft Corporation"}},
       {{kToken, Reply("HTTP/1.1 400 Bad Request", "Server: Microsoft-IIS/10.0\r\n")},
        {kCompute, Reply("HTTP/1.1 200 OK", "", R"({"azEnvironment":"AzureStack"})")}},
       Azure, 2},
      {"unknown server", {{"product_name", "Virtual Machine"}},
       {{kToken, Reply("HTTP/1.1 200 OK", "Server: nginx\r\n")}}, Cloud(), 1},
  };
  for (const Case& c : cases) {
    MetadataStub stub(c.replies);
    EXPECT_EQ(Detect(Firmware(c.firmware, stub.Addr())), c.want) << c.name;
    std::vector<std::string> heads = stub.Heads();
    // The exact count also guards the indexing below and shows that no second request is sent when
    // the first reply decides.
    ASSERT_EQ(heads.size(), c.requests) << c.name;
    // rfind with position 0 looks only at the start, so this is a prefix test.
    EXPECT_EQ(heads[0].rfind(kToken + " HTTP/1.1\r\n", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("X-Aws-Ec2-Metadata-Token-Ttl-Seconds: 5\r\n"), std::string::npos)
        << heads[0];
    if (heads.size() > 1) {
      EXPECT_EQ(heads[1].rfind(kCompute + " HTTP/1.1\r\n", 0), 0u) << heads[1];
      EXPECT_NE(heads[1].find("Metadata: true\r\n"), std::string::npos) << heads[1];
    }
  }
}

TEST_F(CloudEnvTest, NoProbeWithoutAServiceAddress) {
  // The default build has no service address: even firmware that asks for a probe gets none.
  EXPECT_EQ(DefaultEnvironment().metadataAddr, "");
  EXPECT_EQ(Detect(Firmware({{"product_name", "Google"}}, "")), Cloud());
}

TEST_F(CloudEnvTest, UnusableServiceAddressIsLogged) {
  std::vector<std::string> lines;
  Mutex mu;
  stdlog::SetOutput([&](std::string_view line) {
    MutexLock l(mu);
    lines.emplace_back(line);
  });
  // The bracket is never closed, so no request can be built from this address and the failure
  // comes before any connection.
  Cloud c = Detect(Firmware({{"product_name", "Google"}}, "[::1:80"));
  // The handler refers to lines and mu, so it has to be removed before they go out of scope.
  stdlog::SetOutput(nullptr);
  EXPECT_EQ(c, Cloud());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cloudenv: [unexpected] error creating request: "), std::string::npos)
      << lines[0];
}

TEST_F(CloudEnvTest, SilentServiceGivesEmptyAndTheAnswerIsKept) {
  // Declared outside the block so that the same address can be tried again after the stub is
  // destroyed.
  Environment env;
  {
    MetadataStub silent({}, /*silent=*/true);
    env = Firmware({{"product_name", "Google"}}, silent.Addr());
    Detector d(env);
    EXPECT_EQ(d.Get(), Cloud());
    EXPECT_EQ(silent.Heads().size(), 1u);
    // Once detected, the empty answer stays: no second probe.
    EXPECT_EQ(d.Get(), Cloud());
    EXPECT_EQ(silent.Heads().size(), 1u);
  }
  // Nothing listening at all: the connection is refused, the answer is empty.
  EXPECT_EQ(Detect(env), Cloud());
}

TEST_F(CloudEnvTest, DetectorKeepsItsFirstAnswer) {
  Environment env = Firmware({{"sys_vendor", "DigitalOcean"}});
  Detector d(env);
  EXPECT_EQ(d.Get(), DigitalOcean);
  // The firmware now names another cloud. The Detector must not notice, while a direct Detect()
  // reads the files again.
  std::ofstream(env.dmiDir + "/sys_vendor") << "Hetzner";
  EXPECT_EQ(d.Get(), DigitalOcean);
  EXPECT_EQ(Detect(env), Hetzner);
}

TEST(CloudTest, ResolversAndInternalTLD) {
  struct Case {
    Cloud c;
    // The acceptable answers; DigitalOcean and Hetzner have two resolvers, and either may be
    // returned.
    std::set<std::string> resolvers;
    bool internal;
  };
  const std::vector<Case> cases = {
      {AWS, {"169.254.169.253"}, true},
      {GCP, {"169.254.169.254"}, true},
      {Azure, {"168.63.129.16"}, false},
      {DigitalOcean, {"67.207.67.2", "67.207.67.3"}, false},
      {Hetzner, {"185.12.64.1", "185.12.64.2"}, false},
      {Cloud(), {""}, false},
  };
  for (const Case& c : cases) {
    std::string first = c.c.ResolverIP();
    EXPECT_EQ(c.resolvers.count(first), 1u) << c.c.String() << ": " << first;
    // Whichever address came first must be repeated, so a choice made anew on each call would very
    // likely show up within 20 tries.
    for (int i = 0; i < 20; i++) EXPECT_EQ(c.c.ResolverIP(), first) << c.c.String();
    EXPECT_EQ(c.c.HasInternalTLD(), c.internal) << c.c.String();
  }
  EXPECT_EQ(Azure.String(), "azure");
}

}  // namespace
}  // namespace hollin::cloudenv
