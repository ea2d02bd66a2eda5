// The bundle as curl, zstd and gzip see it, over a real TCP listener.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/http/server.h"
#include "base/net/sock.h"
#include "client/web/bundle.h"
#include "client/web/web.h"
#include "cvweb/vcstime/vcstime.h"

namespace hollin::web {
namespace {

// Returns the command's standard output. A non-zero status puts "<exit N>" in front, so a failed
// command cannot pass for the expected text; N is the raw pclose wait status, so on Linux exit
// code 1 shows as 256. Standard error is not captured.
std::string Sh(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  return rc == 0 ? out : "<exit " + std::to_string(rc) + ">" + out;
}

std::string Tmp(const std::string& name) {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  std::string dir = std::string(t ? t : "/tmp") + "/client_web";
  (void)Sh("mkdir -p " + dir);
  return dir + "/" + name;
}

class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.Mode = std::string(LoginServerMode);
    o.LocalClient = std::make_shared<local::Client>();
    o.Logf = Logf();
    web_ = NewServer(std::move(o)).value();
    // Port 0 lets the kernel pick a free port; Addr then reports the chosen one for the URL.
    ln_ = net::Listen("tcp", "127.0.0.1:0").value();
    base_ = "http://" + ln_->Addr()->String();
    server_.Handler = web_;
    serving_ = std::thread([this] { (void)server_.Serve(ln_); });
    for (size_t i = 0; i < kBundleLen; i++) {
      std::string n = kBundle[i].Name;
      if (n.size() > 7 && n.substr(n.size() - 7) == ".js.zst") {
        // Drops a five-character directory name and the ".zst" suffix but keeps the slash, because
        // the result is appended to base_: "abcde/x.js.zst" has 14 characters, so substr(5, 5)
        // gives "/x.js".
        js_ = n.substr(5, n.size() - 9);
        stored_.assign(reinterpret_cast<const char*>(kBundle[i].Data), kBundle[i].Size);
      }
    }
  }
  void TearDown() override {
    (void)server_.Close();
    // Close has to come first so that Serve returns. Without the join the thread would still be
    // joinable at its destruction, which terminates the process.
    serving_.join();
  }
  std::string Curl(const std::string& args) { return Sh("curl -sS " + args + " '" + base_ + js_ + "'"); }

  ServerPtr web_;
  std::shared_ptr<net::TCPListener> ln_;
  std::string base_;
  http::Server server_;
  std::thread serving_;
  std::string js_, stored_;
};

TEST_F(CurlTest, EncodingsAndRanges) {
  ASSERT_FALSE(js_.empty());
  EXPECT_EQ(Curl("-H 'Accept-Encoding: zstd'"), stored_);
  std::string zst = Tmp("script.zst");
  {
    // The temporary stream is destroyed at the end of the statement, which flushes the file before
    // zstd reads it.
    std::ofstream(zst, std::ios::binary) << stored_;
  }
  std::string plain = Sh("zstd -q -d -c " + zst);
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(Curl("-H 'Accept-Encoding: gzip, zstd;q=0.5'"), plain);
  // curl's range is inclusive: 5-24 is 24 - 5 + 1 = 20 bytes, counted in the compressed bytes here
  // and in the decoded script below.
  EXPECT_EQ(Curl("-H 'Accept-Encoding: zstd' -r 5-24"), stored_.substr(5, 20));
  EXPECT_EQ(Curl("-r 5-24"), plain.substr(5, 20));
  std::string head = Curl("-o /dev/null -D - -H 'Accept-Encoding: zstd'");
  EXPECT_NE(head.find("Content-Encoding: zstd\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Vary: Accept-Encoding\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos) << head;
  std::remove(zst.c_str());
}

TEST_F(CurlTest, BuildTimeAndFallback) {
  std::string page = Sh("curl -sS -D - '" + base_ + "/settings'");
  EXPECT_NE(page.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
  // Without a build time there must be no Last-Modified header, and so no date to send back as
  // If-Modified-Since.
  if (vcstime::ModTime().IsZero()) {
    EXPECT_EQ(page.find("Last-Modified"), std::string::npos);
    return;
  }
  std::string lm = http::FormatHTTPDate(vcstime::ModTime());
  EXPECT_NE(page.find("Last-Modified: " + lm), std::string::npos) << page;
  std::string code = Sh("curl -sS -o /dev/null -w '%{http_code}' -H 'If-Modified-Since: " + lm + "' '" + base_ + "/'");
  EXPECT_EQ(code, "304");
}

TEST_F(CurlTest, GzipTree) {
  // A tree with a gzip copy made by gzip -n, served through the same file server.
  std::string src = Tmp("hello.txt");
  {
    std::ofstream(src) << "hello from gzip\n";
  }
  std::string gz = Sh("gzip -n -c " + src);
  std::remove(src.c_str());
  auto fs = std::make_shared<fstree::MemFS>();
  fs->Add("index.html", "<!doctype html><script>1</script>");
  // Only the compressed copy is in the tree, so the request without Accept-Encoding must be
  // answered with decompressed bytes.
  fs->Add("hello.txt.gz", gz);
  ServerOptions o;
  o.Mode = std::string(LoginServerMode);
  o.LocalClient = std::make_shared<local::Client>();
  o.Assets = fs;
  o.Logf = Logf();
  auto s = NewServer(std::move(o)).value();
  http::Server other;
  other.Handler = s;
  auto ln = net::Listen("tcp", "127.0.0.1:0").value();
  std::string url = "http://" + ln->Addr()->String() + "/hello.txt";
  std::thread t([&] { (void)other.Serve(ln); });
  EXPECT_EQ(Sh("curl -sS '" + url + "'"), "hello from gzip\n");
  // The shell reports gzip's status for the pipe, so a body that is not gzip data fails here too.
  EXPECT_EQ(Sh("curl -sS -H 'Accept-Encoding: gzip' '" + url + "' | gzip -d"), "hello from gzip\n");
  (void)other.Close();
  t.join();
}

}  // namespace
}  // namespace hollin::web
