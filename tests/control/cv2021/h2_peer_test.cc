// The client against python3-h2 serving HTTP/2 over the records of a dissononce responder, and
// that script as initiator against the test coordination server.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/strconv.h"
#include "base/task.h"
#include "control/cv2021/cv2021.h"
#include "support/controlserver/control_server.h"

namespace hollin::cv2021 {
namespace {

namespace fs = std::filesystem;

// Takes the source root from the environment, or else climbs three directories from this source
// file's own path.
std::string script() {
  const char* s = std::getenv("HOLLIN_SOURCE_DIR");
  fs::path root = s ? fs::path(s) : fs::path(__FILE__).parent_path() / "../../..";
  return (root / "tests/control/cv2021/h2_peer.py").string();
}

// Owns a child Python process and the read end of a pipe from its standard output. The destructor
// terminates and reaps the child unless wait has already done so.
class peer {
 public:
  explicit peer(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv;
      static std::string py = "/usr/bin/python3";
      // argv holds bare pointers into py, sc and args, so these strings must live until execv, and
      // the closing null ends the list.
      std::string sc = script();
      argv.push_back(py.data());
      argv.push_back(sc.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(py.c_str(), argv.data());
      // Reached only when execv fails. _exit leaves the forked copy of the test without running
      // its exit handlers or flushing its inherited stdio buffers.
      _exit(127);
    }
    // The parent must drop its own write end, or the pipe would never report end of file and line
    // would block after the child exits.
    close(out[1]);
    out_ = fdopen(out[0], "r");
  }
  ~peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fclose(out_);
  }
  // The next output line starting with prefix (its rest), or "" at the end of output.
  std::string line(const std::string& prefix) {
    char buf[1 << 16];
    // Lines without the prefix are consumed and lost, so callers must ask for prefixes in the
    // order the script prints them.
    while (fgets(buf, sizeof buf, out_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    }
    return "";
  }
  // Blocks until the child exits and returns the raw wait status, where 0 means a normal exit with
  // code 0. Clearing pid_ keeps the destructor from signalling a process ID that is already
  // reaped.
  int wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST(CV2021Peer, PythonH2OverDissononceRecords) {
  key::MachinePrivate serverKey = key::NewMachine();
  peer p({"serve", HexEncode(serverKey.UntypedBytes())});
  // Waits for the script to announce its port; if it dies first, the end of output gives an empty
  // string and the test stops here.
  std::string port = p.line("port ");
  ASSERT_FALSE(port.empty());

  ClientOpts o;
  o.ServerURL = "http://127.0.0.1:" + port;
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = serverKey.Public();
  o.Dialer = [](const Context& ctx, std::string_view network, std::string_view addr) {
    net::Dialer d;
    return d.DialContext(ctx, network, addr);
  };
  auto c = Client::NewClient(o);
  ASSERT_TRUE(c.ok());
  key::NodePublic nk = key::NewNode().Public();
  WaitGroup wg;
  for (int i = 0; i < 3; i++) {
    wg.Go("req", [&, i] {
      auto resp = (*c)->DoWithBody(Background(), "POST", "/echo/" + std::to_string(i), std::vector<int>{i}, nk);
      ASSERT_TRUE(resp.ok()) << resp.err().Message();
      EXPECT_EQ(*net::ReadAll(*(*resp)->Body), "{\"path\": \"/echo/" + std::to_string(i) + "\"}");
      (void)(*resp)->Body->Close();
    });
  }
  wg.Wait();
  {
    auto ctx = WithCancel(Background());
    auto req = http::NewRequest(ctx.ctx, "GET", "https://127.0.0.1/slow");
    auto resp = (*c)->Do(*req);
    // The response must have arrived before the cancel, so that an open stream is there to be
    // reset.
    ASSERT_TRUE(resp.ok()) << resp.err().Message();
    ctx.cancel();  // abandons the stream: the client resets it
    (void)(*resp)->Body->Close();
  }
  // One more request proves the reset stream left the connection usable, then close.
  auto resp = (*c)->DoWithBody(Background(), "POST", "/last", 1, key::NodePublic());
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  (void)net::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  (void)(*c)->Close();

  std::string summary = p.line("summary ");
  ASSERT_FALSE(summary.empty());
  // Three parallel echoes, the abandoned /slow and /last make 5 streams, of which only /slow is
  // reset.
  EXPECT_THAT(summary, testing::HasSubstr("\"streams\": 5"));
  EXPECT_THAT(summary, testing::HasSubstr("\"resets\": 1"));
  EXPECT_THAT(summary, testing::HasSubstr("\"preface\": true"));
  EXPECT_THAT(summary, testing::HasSubstr("\"" + nk.String() + "\""));
  EXPECT_THAT(summary, testing::HasSubstr("\"application/json\""));
  EXPECT_EQ(p.wait(), 0);
}

TEST(CV2021Peer, ThePythonInitiatorProvesTheTestServer) {
  testsupport::ControlServer s({});
  s.Mux()->HandleFunc("/hi", [](http::ResponseWriter& w, http::Request& r) {
    (void)net::WriteString(w, "hi " + r.Header.Get("Cv-Lb"));
  });
  peer p({"initiate", s.Port(), HexEncode(s.PublicKey().UntypedBytes())});
  std::string hex;
  // Builds the 64 hex digits that the script's node key must show when the handler echoes the
  // Cv-Lb header.
  for (int i = 0; i < 32; i++) hex += "ab";
  EXPECT_EQ(p.line("body 1 "), "hi nodekey:" + hex);
  EXPECT_EQ(p.line("body 3 "), "hi nodekey:" + hex);
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace hollin::cv2021
