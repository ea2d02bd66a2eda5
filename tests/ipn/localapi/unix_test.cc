// The handler behind a Unix socket, reached by curl and by Python's http.client.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>

#include "ipn/localapi/fixture.h"
#include "safesocket/safesocket.h"

namespace hollin::localapi {
namespace {

using ::testing::HasSubstr;

// Puts a second server in front of the fixture's handler, so outside programs reach the same fake
// backend that the tests arrange directly.
class UnixTest : public LocalAPIFixture {
 protected:
  void SetUp() override {
    LocalAPIFixture::SetUp();
    // The process id keeps test processes that run side by side from sharing a socket. A file left
    // at this path is removed first, since binding to an existing one fails.
    path_ = ::testing::TempDir() + "localapi-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    auto ln = safesocket::ListenUnix(path_);
    ASSERT_TRUE(ln.ok());
    // Set before the thread starts, so that Serve does not run without a handler.
    unixServer_.Handler = handler_;
    // The listener is copied into the lambda because ln is gone once SetUp returns.
    unixServing_ = std::thread([this, l = *ln] { (void)unixServer_.Serve(l); });
  }
  void TearDown() override {
    (void)unixServer_.Close();
    // Returns only when Serve has ended, which is why Close comes first. The base TearDown waits
    // until after the join, so the thread is not serving while the fixture is taken down.
    unixServing_.join();
    ::unlink(path_.c_str());
    LocalAPIFixture::TearDown();
  }
  static std::string Run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "<popen failed>";
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    return out;
  }
  std::string Curl(const std::string& args) {
    // -i puts the response headers in front of the body, so one string holds both. The time limit
    // turns a hung server into a failed check.
    return Run("curl -s -i --max-time 20 --unix-socket " + path_ + " " + args);
  }
  std::string Python(const std::string& method, const std::string& target) {
    // getenv gives null when the variable is unset, and a std::string must not be built from null,
    // hence the fallback to the working directory. The target is put in single quotes for the
    // shell, so it must not contain one.
    const char* dir = std::getenv("HOLLIN_SOURCE_DIR");
    return Run("/usr/bin/python3 " + std::string(dir ? dir : ".") + "/tests/ipn/localapi/unix_client.py " + path_ +
               " " + method + " '" + target + "'");
  }

  std::string path_;
  http::Server unixServer_;
  std::thread unixServing_;
};

TEST_F(UnixTest, Curl) {
  std::string root = Curl("http://local-corvaned.sock/");
  EXPECT_THAT(root, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(root, HasSubstr("Corvane-Cap: 148\r\n"));
  // Matching from the blank line to the end pins the whole body, not just its tail.
  EXPECT_TRUE(root.ends_with("\r\n\r\ncorvaned\n")) << root;
  std::string missing = Curl("http://local-corvaned.sock/localapi/v0/nope");
  EXPECT_THAT(missing, HasSubstr("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(missing.ends_with("\r\n\r\n404 page not found\n")) << missing;
  std::string origin = Curl("-H 'Origin: http://evil' http://local-corvaned.sock/localapi/v0/status");
  EXPECT_THAT(origin, HasSubstr("403 Forbidden"));
  // The refusal must also leave out the header that the root reply carries.
  EXPECT_THAT(origin, ::testing::Not(HasSubstr("Corvane-Cap")));
  EXPECT_TRUE(origin.ends_with("\r\n\r\ninvalid localapi request\n"));
  std::string status = Curl("http://local-corvaned.sock/localapi/v0/status");
  EXPECT_THAT(status, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(status, HasSubstr("\r\n\r\n{\n\t\"Version\": \"\",\n"));
}

TEST_F(UnixTest, CurlWatchGetsHeadersFirst) {
  Signal hold;
  {
    MutexLock l(fake_->mu);
    fake_->holdInitial = hold;
    fake_->state = ipn::State::Running;
  }
  // stdbuf: curl writes the header block through its own buffered standard output.
  FILE* p = popen(("stdbuf -o0 curl -sS -i -N --max-time 20 --unix-socket " + path_ +
                   " 'http://local-corvaned.sock/localapi/v0/watch-ipn-bus?mask=2'")
                      .c_str(),
                  "r");
  ASSERT_NE(p, nullptr);
  // Drops the newline but keeps the carriage return, so a blank header line reads as "\r". An
  // empty result means end of output or a bare newline.
  auto line = [&] {
    std::string s;
    for (int c; (c = std::fgetc(p)) != EOF && c != '\n';) s.push_back(char(c));
    return s;
  };
  EXPECT_EQ(line(), "HTTP/1.1 200 OK\r");
  std::string headers;
  // The test for an empty line ends the loop if curl stops early; without it, end of output would
  // repeat forever.
  for (std::string l = line(); l != "\r" && !l.empty(); l = line()) headers += l + "\n";
  EXPECT_THAT(headers, HasSubstr("Content-Type: application/json"));
  // The headers came while the backend still held the first notification back.
  hold.Close();
  std::string first = line();
  EXPECT_THAT(first, HasSubstr("\"State\":6"));
  ipn::Notify n;
  n.ErrMessage = "second";
  fake_->Send(n);
  EXPECT_THAT(line(), HasSubstr("\"ErrMessage\":\"second\""));
  // Taken before the watches end, so the removal cannot be missed.
  Signal removed = fake_->WatcherRemoved();
  fake_->EndWatches();
  removed.Wait();
  // Waits for curl to exit, so the stream has to be ended first.
  pclose(p);
}

TEST_F(UnixTest, PythonHTTPClient) {
  std::string root = Python("GET", "/");
  // The script's output starts with the bare status code and ends with a blank line and the body,
  // so the checks look at both ends.
  EXPECT_TRUE(root.starts_with("200\n")) << root;
  EXPECT_TRUE(root.ends_with("\n\ncorvaned\n")) << root;
  std::string missing = Python("GET", "/localapi/v0/update/x");
  EXPECT_TRUE(missing.starts_with("404\n"));
  EXPECT_TRUE(missing.ends_with("\n\n404 page not found\n"));
  std::string reload = Python("POST", "/localapi/v0/reload-config");
  EXPECT_TRUE(reload.starts_with("200\n")) << reload;
  EXPECT_TRUE(reload.ends_with("\n\n{\"Reloaded\":false,\"Err\":\"\"}\n")) << reload;
}

}  // namespace
}  // namespace hollin::localapi
