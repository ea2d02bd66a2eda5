/*
 * Tests the log configuration file, the choice of the logs directory, and the transport that
 * carries log uploads. The later tests run against real peers: a python HTTP server, openssl and
 * nghttpd as child processes, and in-process HTTPS servers with certificates made on the spot.
 * Uploads go through detail::NewRealTransport, because the public builders hand a test program a
 * transport that only pretends to succeed. Helpers that own a process, a server or a directory
 * release it in their destructors, so the order of declaration in a test decides what stops first.
 * Process-wide settings such as environment variables and relay overrides are put back afterwards.
 */
#include "logpolicy/logpolicy.h"

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "base/signal.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/tls/tls.h"
#include "base/tls/x509.h"
#include "envknob/envknob.h"
#include "health/fixture.h"
#include "health/health.h"
#include "logvell/logvell.h"
#include "net/bakedroots/bakedroots.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/netns/netns.h"
#include "util/eventbus/eventbus.h"
#include "vellcfg/derp.h"

namespace hollin::logpolicy {
namespace {

using namespace std::chrono_literals;

// Polls cond every millisecond for up to 60 seconds. The condition is tested before the deadline,
// so it runs at least once and a true result returns at once. It may run many times, so a
// condition with side effects must allow for that.
template <class F>
bool Eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns a fresh directory under /tmp and removes the whole tree when destroyed. Anything that still
// writes there has to be declared later in the test, so that it is stopped first.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/logpolicytestXXXXXX";
    // mkdtemp replaces the six X characters in the local array and returns a pointer into it, so
    // the name is copied into path_ before the array goes away.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, which
// lets the polling callers read an output file before it exists.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A config with a known private ID of 64 '1' digits, so tests can spell out the expected file text
// and upload path. The public ID is derived from it, which makes the pair valid.
Config Fixed() {
  Config c;
  c.Collection = "node.log.example";
  c.PrivateID = *logid::ParsePrivateID(std::string(64, '1'));
  c.PublicID = c.PrivateID.Public();
  return c;
}

TEST(Config, FileBytesAndModes) {
  TempDir d;
  Config c = Fixed();
  std::string path = d.path() + "/sub/dir/corvaned.log.conf";
  // Save returns an Error, so false means success. Neither sub nor sub/dir exists yet; saving has
  // to create both.
  ASSERT_FALSE(c.Save(path));
  // The file is compared byte for byte: tab indentation, this order of members, and no newline
  // after the closing brace.
  std::string want = "{\n\t\"Collection\": \"node.log.example\",\n\t\"PrivateID\": \"" + std::string(64, '1') +
                     "\",\n\t\"PublicID\": \"" + c.PublicID.String() + "\"\n}";
  EXPECT_EQ(ReadFile(path), want);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permissions. The file holds the private ID, so
  // only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((d.path() + "/sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto back = ConfigFromFile(path);
  ASSERT_TRUE(back.ok()) << back.err().Message();
  EXPECT_EQ(back->PrivateID, c.PrivateID);
  EXPECT_FALSE(back->Validate("node.log.example"));
}

TEST(Config, ValidateTexts) {
  Config good = Fixed();
  Config other = good;
  other.Collection = "other";
  Config zero = good;
  // The public ID is left in place, so this config also fails the match between the two IDs. The
  // expected text shows that the zero check has to come first.
  zero.PrivateID = logid::PrivateID();
  Config edited = good;
  edited.PublicID = *logid::ParsePublicID(std::string(64, 'f'));
  struct Row {
    const Config* c;
    const char* want;
  } rows[] = {
      {nullptr, "config is nil"},
      {&other, "config collection \"other\" does not match \"node.log.example\""},
      {&zero, "config has zero PrivateID"},
      {&edited, "config PrivateID does not match PublicID"},
  };
  for (const auto& r : rows) {
    Error err = ValidateConfig(r.c, "node.log.example");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.want);
  }
  EXPECT_FALSE(good.Validate("node.log.example"));
  // Saving recomputes the public ID, so a saved file always validates.
  TempDir d;
  // This config carries a public ID of 64 'f' digits, which would fail validation if it were
  // written out as it stands.
  ASSERT_FALSE(edited.Save(d.path() + "/c.conf"));
  auto back = ConfigFromFile(d.path() + "/c.conf");
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Validate("node.log.example"));
}

TEST(Config, ParsingAndFailures) {
  Config c = Fixed();
  // The member names differ in case from the ones Save writes, and "Extra" is unknown. Parsing has
  // to accept both.
  std::string text = "{\"collection\":\"node.log.example\",\"PRIVATEID\":\"" + std::string(64, '1') +
                     "\",\"publicid\":\"" + c.PublicID.String() + "\",\"Extra\":[1]}";
  auto got = ConfigFromBytes(text);
  ASSERT_TRUE(got.ok()) << got.err().Message();
  EXPECT_EQ(got->Collection, "node.log.example");
  EXPECT_FALSE(got->Validate("node.log.example"));
  // An ID of the wrong length fails the whole parse; it does not come back as a zero ID.
  EXPECT_FALSE(ConfigFromBytes("{\"PrivateID\":\"abc\"}").ok());
  EXPECT_FALSE(ConfigFromBytes("{").ok());
  auto missing = ConfigFromFile("/nonexistent/corvaned.log.conf");
  ASSERT_FALSE(missing.ok());
  // The errno must survive as a typed error, so that a caller can tell a missing file from one
  // that is unreadable or malformed.
  const auto* e = As<ErrnoError>(missing.err());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), ENOENT);
  Config fresh = NewConfig("x");
  EXPECT_FALSE(fresh.Validate("x"));
}

TEST(LogsDir, Candidates) {
  TempDir d;
  std::string file = d.path() + "/file";
  // A regular file stands where a directory is wanted, to show that existing is not enough for
  // CV_LOGS_DIR.
  std::ofstream(file) << "x";
  struct Row {
    const char* name;
    std::string logsDir, stateDir;
    std::string want, wantLog;
  } rows[] = {
      {"CV_LOGS_DIR names a directory", d.path(), "", d.path(), ""},
      {"CV_LOGS_DIR names a file", file, "/srv/state-x", "/srv/state-x",
       "logpolicy: using $STATE_DIRECTORY, \"/srv/state-x\""},
      {"CV_LOGS_DIR relative", "rel", "/srv/state-y", "/srv/state-y",
       "logpolicy: using $STATE_DIRECTORY, \"/srv/state-y\""},
      {"STATE_DIRECTORY taken without a check", "", "/does/not/exist", "/does/not/exist",
       "logpolicy: using $STATE_DIRECTORY, \"/does/not/exist\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both variables are set in every row, if only to an empty string, so no value carries over
    // from the row before. With CV_LOGS_DIR "rel" and STATE_DIRECTORY "/srv/state-y", the relative
    // path is passed over and the second one is returned.
    envknob::Setenv("CV_LOGS_DIR", r.logsDir);
    envknob::Setenv("STATE_DIRECTORY", r.stateDir);
    std::vector<std::string> lines;
    std::string got = LogsDir(LineLogf([&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(got, r.want);
    // Taking CV_LOGS_DIR itself is silent; a line is logged when the choice falls to
    // STATE_DIRECTORY.
    if (r.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{r.wantLog});
    }
  }
  // The environment belongs to the whole test program, so both variables are emptied for the tests
  // that follow.
  envknob::Setenv("CV_LOGS_DIR", "");
  envknob::Setenv("STATE_DIRECTORY", "");
}

// A body that notes whether it was read to its end.
class ProbeBody final : public net::ReadCloser {
 public:
  explicit ProbeBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> p) override {
    // The flag is set only by a Read made after the last byte was handed out. A reader that stops
    // after exactly 100000 bytes would leave it false, so it proves that the body was read until
    // end of file.
    if (off_ >= s_.size()) {
      eof = true;
      return net::ErrEOF();
    }
    size_t n = std::min(p.size(), s_.size() - off_);
    std::memcpy(p.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  bool eof = false, closed = false;

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(Transport, TestProgramGetsTheAlwaysSucceedingOne) {
  TransportOptions o;
  auto rt = o.New();
  // The pointers are compared, so New() must return the one shared instance here and not merely
  // something that behaves like it.
  EXPECT_EQ(rt, detail::NoopPretendSuccessTransport());
  auto body = std::make_shared<ProbeBody>(std::string(100000, 'b'));
  auto req = http::NewRequest(Background(), "POST", "https://127.0.0.1:1/c/x/y", body, 100000);
  ASSERT_TRUE(req.ok());
  auto resp = rt->RoundTrip(**req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ((*resp)->Status, "200 OK");
  // Even a transport that sends nothing must drain and close the request body, as a caller expects
  // from a real one.
  EXPECT_TRUE(body->eof);
  EXPECT_TRUE(body->closed);
  // The node's own builder too, before it builds any dialer.
  EXPECT_EQ(NewLogvellTransport("log.invalid", nullptr, nullptr, Discard()), detail::NoopPretendSuccessTransport());
}

TEST(Transport, DialFailureTriesTheFallbackOnce) {
  std::vector<std::string> lines;
  int fallbacks = 0;
  TransportOptions o;
  o.Logf = LineLogf([&](std::string_view l) { lines.emplace_back(l); });
  // This dialer fails without touching the network, so the address below is only text that should
  // turn up in the log line.
  o.Dial = [](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> { return NewError("no route"); };
  auto dial = MakeDialFunc(o);
  EXPECT_FALSE(dial(Background(), "tcp", "127.0.0.1:1").ok());
  EXPECT_TRUE(lines.empty());  // no fallback: the first error, no line
  o.FallbackDial = [&](const Context&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
    fallbacks++;
    return NewError("still no route");
  };
  // The dial function is built again after FallbackDial is set, so the test does not depend on
  // whether the first one kept a copy of the options.
  dial = MakeDialFunc(o);
  auto r = dial(Background(), "tcp", "127.0.0.1:1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "still no route");
  EXPECT_EQ(fallbacks, 1);
  ASSERT_EQ(lines.size(), 1u);
  // The elapsed time inside the parentheses varies from run to run, so the text before it and the
  // text after it are checked separately.
  EXPECT_EQ(lines[0].rfind("logvell: dial \"127.0.0.1:1\" failed: no route (in ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("), trying bootstrap..."), std::string::npos);
}

// A python3 http.server on 127.0.0.1 that keeps each request as files in dir.
class StubServer {
 public:
  // Writes the script, starts it and waits until it has published its port. The script binds port
  // 0, writes the number to port.tmp and renames that to port, so whoever sees the file finds a
  // whole number in it. For each request the body is stored before the head, which is why Has()
  // looks for the head file.
  explicit StubServer(const std::string& dir) : dir_(dir) {
    std::string py = dir + "/stub.py";
    std::ofstream(py) << "import http.server,sys,os\n"
                         "d=sys.argv[1]\n"
                         "n=[0]\n"
                         "class H(http.server.BaseHTTPRequestHandler):\n"
                         "  def do_POST(self):\n"
                         "    body=self.rfile.read(int(self.headers['Content-Length']))\n"
                         "    i=n[0]; n[0]+=1\n"
                         "    open(os.path.join(d,'req%d.body'%i),'wb').write(body)\n"
                         "    open(os.path.join(d,'req%d.head'%i),'w').write(self.path+'\\n'+str(self.headers))\n"
                         "    self.send_response(200); self.send_header('Content-Length','0'); self.end_headers()\n"
                         "  def log_message(self,*a): pass\n"
                         "s=http.server.HTTPServer(('127.0.0.1',0),H)\n"
                         "open(os.path.join(d,'port.tmp'),'w').write(str(s.server_address[1]))\n"
                         "os.rename(os.path.join(d,'port.tmp'),os.path.join(d,'port'))\n"
                         "s.serve_forever()\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", py.c_str(), dir.c_str(), nullptr);
      // Reached only if execl fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers that the child inherited from the test program.
      _exit(127);
    }
    EXPECT_TRUE(Eventually([&] { return access((dir + "/port").c_str(), F_OK) == 0; }));
    port_ = ReadFile(dir + "/port");
  }
  ~StubServer() {
    // waitpid reaps the process and also makes sure that it has ended before the directory it
    // writes to is removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string URL() const { return "http://127.0.0.1:" + port_; }
  bool Has(int i) const { return access((dir_ + "/req" + std::to_string(i) + ".head").c_str(), F_OK) == 0; }
  std::string Head(int i) const { return ReadFile(dir_ + "/req" + std::to_string(i) + ".head"); }
  std::string BodyPath(int i) const { return dir_ + "/req" + std::to_string(i) + ".body"; }

 private:
  std::string dir_, port_;
  pid_t pid_;
};

// Runs a command line and returns its standard output, NUL bytes included. The exit status is
// dropped, and a failed popen gives an empty string, so callers have to judge the command by its
// output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Upload, PostsToAStubServer) {
  TempDir d;
  // Declared after d, so the server stops before its directory is deleted.
  StubServer srv(d.path());
  TransportOptions o;
  auto c = std::make_shared<http::Client>();
  c->Transport = detail::NewRealTransport(o);
  Config cfg = Fixed();
  // The zero flush delay keeps the test from waiting for a batch to fill, and SkipClientTime
  // leaves the time out of the record, so the body can be compared exactly.
  auto lg = logvell::NewLogger({.Collection = cfg.Collection, .PrivateID = cfg.PrivateID, .BaseURL = srv.URL(),
                                .HTTPC = c, .SkipClientTime = true, .Stderr = logvell::DiscardWriter(),
                                .CompressLogs = true, .FlushDelayFn = [] { return Duration::zero(); }});
  (void)lg->Write("small");
  ASSERT_TRUE(Eventually([&] { return srv.Has(0); }));
  lg->Close();
  std::string head0 = srv.Head(0);
  // The first line of the head file is the request path, made of the collection and the private ID
  // in hex. The newline in the expected text makes sure that nothing follows the ID.
  EXPECT_EQ(head0.rfind("/c/node.log.example/" + std::string(64, '1') + "\n", 0), 0u) << head0;
  EXPECT_EQ(head0.find("User-Agent"), std::string::npos) << head0;
  // A batch is a JSON array around newline-terminated records, hence the newline before the
  // closing bracket.
  EXPECT_EQ(ReadFile(srv.BodyPath(0)), "[{\"text\":\"small\"}\n]");

  // A compressed batch: a fresh logger over a buffer that already holds the records.
  auto buf = logvell::NewMemoryBuffer(256);
  for (int i = 0; i < 50; i++) {
    (void)buf->Write("{\"n\":" + std::to_string(i) + ",\"text\":\"repeated words repeated words\"}\n");
  }
  auto lg2 = logvell::NewLogger({.Collection = cfg.Collection, .PrivateID = cfg.PrivateID, .BaseURL = srv.URL(),
                                 .HTTPC = c, .SkipClientTime = true, .Stderr = logvell::DiscardWriter(),
                                 .Buffer = buf, .CompressLogs = true, .FlushDelayFn = [] { return Duration::zero(); }});
  // Nothing is written through this second logger, so its upload is started by hand.
  lg2->StartFlush();
  // The first logger's closing record may or may not have been sent before it stopped.
  ASSERT_TRUE(Eventually([&] { return (srv.Has(1) && srv.Head(1).find("zstd") != std::string::npos) || srv.Has(2); }));
  lg2->Close();
  // If the first logger still sent its closing record, that is request 1 and the batch is request
  // 2; otherwise the batch is request 1. The encoding header tells which case occurred.
  int idx = srv.Head(1).find("Content-Encoding: zstd") != std::string::npos ? 1 : 2;
  std::string head = srv.Head(idx);
  ASSERT_NE(head.find("Content-Encoding: zstd"), std::string::npos) << head;
  std::string plain = Shell("zstd -dc " + srv.BodyPath(idx));
  // The header must give the size before compression. The newline ends the match, so a size of 230
  // would not be found in a header that says 2301.
  EXPECT_NE(head.find("Orig-Content-Length: " + std::to_string(plain.size()) + "\n"), std::string::npos) << head;
  EXPECT_EQ(plain.rfind("[{\"n\":0,", 0), 0u);
  // A second decoder checks the same bytes. This one-shot decompress call needs the content size
  // in the frame header, so it fails on a frame written without one.
  std::string viaPython = Shell("/usr/bin/python3 -c \"import zstandard,sys; sys.stdout.write(str(len("
                              "zstandard.ZstdDecompressor().decompress(open('" +
                              srv.BodyPath(idx) + "','rb').read()))))\"");
  EXPECT_EQ(viaPython, std::to_string(plain.size()));
  // zstd -dc would also accept several frames in a row, so the listing is used to require a single
  // one.
  std::string frames = Shell("zstd -lv " + srv.BodyPath(idx) + " 2>&1");
  EXPECT_NE(frames.find("# Zstandard Frames: 1"), std::string::npos) << frames;
}

}  // namespace
}  // namespace hollin::logpolicy

namespace hollin::logpolicy {
namespace {

// With CV_NO_LOGS_NO_SUPPORT the node's pipeline drains its buffer files without ever making an
// internet socket.
TEST(NoLogs, NoSocketUnderStrace) {
  char tmpl[] = "/tmp/nosocketXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string trace = dir + "/trace.txt";
  // strace follows threads and child processes with -f and records just the socket and connect
  // calls, in a file apart from the helper's own output. NOSOCKET_HELPER is joined to its
  // neighbours as a string literal, so the build has to define it as a quoted path.
  std::string cmd = "env CV_NO_LOGS_NO_SUPPORT=1 CV_DEBUG_LOGVELL_FLUSHDELAY=10ms strace -f -qq -e trace=socket,connect -o " +
                    trace + " " NOSOCKET_HELPER " " + dir + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = pclose(p);
  // strace passes on the exit status of the program it runs, so zero here means that the helper
  // itself succeeded.
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out.rfind("drained after ", 0), 0u) << out;
  std::string t = ReadFile(trace);
  // The search text is also the start of AF_INET6, so one check covers both address families.
  // Sockets of other kinds, such as AF_UNIX, are allowed.
  EXPECT_EQ(t.find("AF_INET"), std::string::npos) << t;
  EXPECT_EQ(ReadFile(dir + "/corvaned.log1.txt"), "");
  EXPECT_EQ(ReadFile(dir + "/corvaned.log2.txt"), "");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace hollin::logpolicy

namespace hollin::logpolicy {
namespace {

// Asks the kernel for an unused loopback port by binding port 0 and reading back the number it
// chose. The socket is closed again because the server program started next has to bind that port
// itself.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A child process whose output goes to a file; killed and reaped on destruction.
class Child {
 public:
  // Its standard input stays open (s_server stops at its end).
  Child(std::vector<std::string> argv, const std::string& out) {
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      dup2(in[0], 0);
      // The child must not keep the write end of its own standard input, or it would not see end
      // of file when the parent closes the other copy.
      close(in[1]);
      std::vector<char*> args;
      // The pointers refer to the child's own copy of argv, which stays alive until execvp
      // replaces the process. execvp also needs the null entry that ends the list.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    // Holding the write end open without writing to it keeps the program waiting for input for as
    // long as this object lives.
    stdin_ = in[1];
  }
  ~Child() {
    // pid_ stays -1 when the pipe or the fork failed. The guard matters, because kill with a pid
    // of -1 would signal every process this user is allowed to signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Tests the port by really connecting and hanging up at once. The server therefore sees one
// connection without data before the actual request.
bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

struct TLSRig {
  TempDir d;
  std::string cert = d.path() + "/cert.pem", key = d.path() + "/key.pem";
  TLSRig() {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                      " -out " + cert + " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  TransportOptions Options() const {
    // The pool holds this certificate alone, so the servers of this rig are accepted on its
    // account and not through a root installed on the machine.
    auto pool = std::make_shared<tls::CertPool>();
    EXPECT_TRUE(pool->AppendCertsFromPEM(ReadFile(cert)));
    auto cfg = std::make_shared<tls::Config>();
    cfg->RootCAs = pool;
    TransportOptions o;
    o.TLSClientConfig = cfg;
    return o;
  }
};

// The transport requires TLS 1.3: a server that speaks only TLS 1.2 is refused, one that speaks
// TLS 1.3 receives the request.
TEST(TLS, RequiresTLS13) {
  TLSRig rig;
  struct Row {
    const char* version;
    bool accepted;
  } rows[] = {{"-tls1_2", false}, {"-tls1_3", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.version);
    int port = FreePort();
    std::string out = rig.d.path() + "/server" + r.version + ".txt";
    // The version flag limits the server to that one protocol version, so the handshake can
    // succeed only if the transport agrees to it.
    Child srv({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", rig.cert, "-key",
               rig.key, r.version},
              out);
    ASSERT_TRUE(Eventually([&] { return Listening(port); }));
    http::Client c;
    c.Transport = detail::NewRealTransport(rig.Options());
    auto [ctx, cancel] = WithCancel(Background());
    auto req = http::NewRequest(ctx, "POST", "https://127.0.0.1:" + std::to_string(port) + "/c/x/y", std::string("[]"));
    ASSERT_TRUE(req.ok());
    Signal done;
    Result<http::ResponsePtr> resp = NewError("not yet");
    // The request runs on its own thread because in the accepted row Do() would block: the server
    // shows the request but never answers it.
    std::thread t([&] {
      resp = c.Do(*req);
      done.Close();
    });
    if (r.accepted) {
      // s_server prints what it receives; the request never gets an HTTP answer.
      EXPECT_TRUE(Eventually([&] { return ReadFile(out).find("POST /c/x/y HTTP/1.1") != std::string::npos; }))
          << ReadFile(out);
      // Cancelling the context is what ends the unanswered request, so that the join below can
      // return.
      cancel();
    } else {
      // resp is written by the other thread and may be read only after it signals that it has
      // finished.
      done.Wait();
      ASSERT_FALSE(resp.ok());
      // Refused in the handshake, not for want of a server.
      EXPECT_EQ(resp.err().Message().find("refused"), std::string::npos) << resp.err().Message();
      EXPECT_NE(resp.err().Message().find("tls"), std::string::npos) << resp.err().Message();
      EXPECT_EQ(ReadFile(out).find("POST"), std::string::npos);
    }
    t.join();
    // In the refused row this is the first cancel and releases the context; in the accepted row it
    // merely repeats the earlier one.
    cancel();
  }
}

}  // namespace
}  // namespace hollin::logpolicy

namespace hollin::logpolicy {
namespace {

// Uploads speak HTTP/2 when the server offers it; CV_DEBUG_FORCE_H1_LOGS offers only http/1.1,
// which an HTTP/2-only server refuses.
TEST(TLS, HTTP2AndForcedHTTP1) {
  TLSRig rig;
  struct Row {
    bool forceH1;
  } rows[] = {{false}, {true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.forceH1 ? "forced h1" : "h2");
    // Set before the transport is built, so that the choice of protocols is in place whichever
    // moment the transport reads it.
    envknob::Setenv("CV_DEBUG_FORCE_H1_LOGS", r.forceH1 ? "true" : "");
    int port = FreePort();
    std::string out = rig.d.path() + "/nghttpd" + (r.forceH1 ? "1" : "2") + ".txt";
    // With -v the server prints the frames and headers it receives, and the checks below look for
    // them in its output file.
    Child srv({"nghttpd", "-v", "--address=127.0.0.1", "-d", rig.d.path(), std::to_string(port), rig.key, rig.cert},
              out);
    ASSERT_TRUE(Eventually([&] { return Listening(port); }));
    http::Client c;
    c.Transport = detail::NewRealTransport(rig.Options());
    auto req = http::NewRequest(Background(), "POST", "https://127.0.0.1:" + std::to_string(port) + "/c/x/y",
                                std::string("[]"));
    ASSERT_TRUE(req.ok());
    (*req)->Header.Set("User-Agent", "");
    auto resp = c.Do(*req);
    std::string log = ReadFile(out);
    if (!r.forceH1) {
      ASSERT_TRUE(resp.ok()) << resp.err().Message() << log;
      EXPECT_EQ((*resp)->ProtoMajor, 2);
      (void)(*resp)->Body->Close();
      EXPECT_TRUE(Eventually([&] { return ReadFile(out).find(":path: /c/x/y") != std::string::npos; })) << log;
      // The log is read again, because the copy taken right after the response may be older than
      // the lines that the poll waited for.
      log = ReadFile(out);
      EXPECT_NE(log.find(":method: POST"), std::string::npos) << log;
      // The request set an empty User-Agent, which must keep the header off the wire altogether.
      EXPECT_EQ(log.find("user-agent"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(resp.ok());
      EXPECT_EQ(log.find(":method: POST"), std::string::npos) << log;
    }
  }
  envknob::Setenv("CV_DEBUG_FORCE_H1_LOGS", "");
}

}  // namespace
}  // namespace hollin::logpolicy

namespace hollin::logpolicy {
namespace {

// A test CA and a "localhost" leaf it signs.
struct LogTestCA {
  tls::PrivateKey key = *tls::PrivateKey::GenerateECDSA();
  tls::CertPtr cert;
  LogTestCA() {
    tls::CertTemplate t;
    t.Subject.CommonName = "logpolicy test CA";
    t.NotBefore = RealClock::Get().Now().Add(-1h);
    t.NotAfter = RealClock::Get().Now().Add(24h);
    t.IsCA = true;
    // No issuer is given, so the CA signs its own certificate. Leaf() passes this certificate as
    // the issuer and signs with the same key.
    cert = *tls::Cert::ParseDER(*tls::CreateCertificate(t, nullptr, key.Public(), key));
  }
  // Makes a new key pair on each call. The certificate holds the leaf's public key but is signed
  // with the CA's key, and its DNS name has to match the host in the test URLs.
  tls::KeyPairPtr Leaf() const {
    auto k = *tls::PrivateKey::GenerateECDSA();
    tls::CertTemplate t;
    t.Subject.CommonName = "localhost";
    t.NotBefore = RealClock::Get().Now().Add(-1h);
    t.NotAfter = RealClock::Get().Now().Add(24h);
    t.DNSNames = {"localhost"};
    t.ExtKeyUsages = {tls::ExtKeyUsage::kServerAuth};
    auto kp = std::make_shared<tls::KeyPair>();
    kp->Certificate = {*tls::Cert::ParseDER(*tls::CreateCertificate(t, cert.get(), k.Public(), key))};
    kp->Key = k;
    return kp;
  }
  // As the caller's base TLS settings: the verifier takes these roots as extra ones.
  tls::ConfigPtr Trusted() const {
    auto pool = std::make_shared<tls::CertPool>();
    pool->AddCert(cert);
    auto cfg = std::make_shared<tls::Config>();
    cfg->RootCAs = pool;
    return cfg;
  }
};

// Carries the same name as the CA's leaf, so a refusal comes from the missing trust and not from a
// wrong host.
tls::KeyPairPtr SelfSignedLocalhost() {
  auto ss = *tls::GenerateSelfSigned({"localhost"});
  auto kp = std::make_shared<tls::KeyPair>();
  kp->Certificate = {ss.cert};
  kp->Key = ss.key;
  return kp;
}

// An HTTPS server on addr ("ip:port", port 0 for any) that keeps the path and body of every
// request it answers.
class HTTPSLogServer {
 public:
  HTTPSLogServer(const std::string& addr, tls::KeyPairPtr kp, std::string answer = "")
      : HTTPSLogServer(listenOrDie(addr), std::move(kp), std::move(answer)) {}
  // Takes a listener that is already bound, for a test that must settle the port before the server
  // exists. The other constructor binds one and delegates to this.
  HTTPSLogServer(std::shared_ptr<net::TCPListener> ln, tls::KeyPairPtr kp, std::string answer = "")
      : answer_(std::move(answer)) {
    std::string a = ln->Addr()->String();
    port_ = a.substr(a.rfind(':') + 1);
    auto cfg = std::make_shared<tls::Config>();
    cfg->Certificates = {std::move(kp)};
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      auto body = net::ReadAll(*r.Body);
      std::string target = r.URL.Path;
      // The query is put back behind the path, so a recorded target reads like
      // "/bootstrap-dns?q=localhost".
      if (!r.URL.RawQuery.empty()) target += "?" + r.URL.RawQuery;
      {
        // The request is stored before the answer is written, so a client that has its response
        // will find the request in Got(). The lock is released before the network write.
        MutexLock l(mu_);
        got_.emplace_back(target, body.ok() ? *body : std::string());
      }
      w.Header().Set("Content-Type", "application/json");
      (void)net::WriteString(w, answer_);
    });
    server_.Handler = mux;
    server_.ErrorLog = Discard();
    auto tl = std::make_shared<tls::Listener>(ln, cfg);
    wg_.Go("https-log-server", [this, tl] { (void)server_.Serve(tl); });
  }
  ~HTTPSLogServer() {
    (void)server_.Close();
    // The handler uses this object's members, so the serving task has to end before they are
    // destroyed.
    wg_.Wait();
  }
  const std::string& Port() const { return port_; }
  static std::shared_ptr<net::TCPListener> listenOrDie(const std::string& addr) {
    auto ln = net::Listen("tcp", addr);
    if (!ln.ok()) Fatal("https log server: " + ln.err().Message());
    return *ln;
  }
  std::vector<std::pair<std::string, std::string>> Got() {
    MutexLock l(mu_);
    return got_;
  }

 private:
  std::string answer_, port_;
  http::Server server_;
  WaitGroup wg_;
  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_ HOLLIN_GUARDED_BY(mu_);
};

struct LogLines {
  // The returned function keeps a pointer to this object, so the LogLines must outlive whatever
  // logs through it. The lock is there because lines may arrive from other threads.
  Logf logf() {
    return LineLogf([this](std::string_view l) {
      MutexLock lk(mu);
      lines.emplace_back(l);
    });
  }
  // Compares only the start of each line, as the ends hold varying text such as durations and
  // error messages.
  bool Has(std::string_view prefix) {
    MutexLock lk(mu);
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  Mutex mu;
  std::vector<std::string> lines HOLLIN_GUARDED_BY(mu);
};

// A running node's tracker, so that a TLS error is among its warnings once evaluated.
struct TrackerRig {
  health::testing::Fixture f;
  // Refers to the tracker inside the fixture, which is why the fixture is declared before it.
  health::Tracker& t = f.t;
  TrackerRig() { f.Healthy(); }
  // Evaluates the overall state first, since a TLS error is listed only after that; the error
  // itself is not needed here.
  std::vector<std::string> Warnings() const {
    (void)t.OverallError();
    return t.Strings();
  }
};

// Sends one small batch and returns either the response or the first error, whether it came from
// building the request or from sending it. The transport stays with the caller, so several calls
// can share one.
Result<http::ResponsePtr> PostThrough(const http::RoundTripperPtr& tr, const std::string& url) {
  http::Client c;
  c.Transport = tr;
  auto req = http::NewRequest(Background(), "POST", url, std::string("[{\"text\":\"x\"}]"));
  if (!req.ok()) return req.err();
  return c.Do(*req);
}

// Built as the node builds it (no monitor: a static one), the transport uploads a batch to a
// server whose certificate the test CA signed, trusted only through the caller's TLS settings.
TEST(NodeTransport, UploadsThroughTheNodesVerifier) {
  LogTestCA ca;
  HTTPSLogServer srv("127.0.0.1:0", ca.Leaf());
  TrackerRig h;
  TransportOptions o = detail::NodeTransportOptions("localhost", nullptr, &h.t, Discard());
  ASSERT_TRUE(o.Dial && o.TLSConfig && o.FallbackDial);
  // No monitor was passed in, so the builder has to supply one itself.
  ASSERT_NE(o.NetMon, nullptr);
  // Extra roots must be added before NewRealTransport is called, as the test CA is unknown to the
  // machine.
  o.TLSClientConfig = ca.Trusted();
  auto c = std::make_shared<http::Client>();
  c->Transport = detail::NewRealTransport(o);
  Config cfg = Fixed();
  auto lg = logvell::NewLogger({.Collection = cfg.Collection, .PrivateID = cfg.PrivateID,
                                .BaseURL = "https://localhost:" + srv.Port(), .HTTPC = c, .SkipClientTime = true,
                                .Stderr = logvell::DiscardWriter(), .FlushDelayFn = [] { return Duration::zero(); }});
  (void)lg->Write("over tls");
  ASSERT_TRUE(Eventually([&] { return !srv.Got().empty(); }));
  lg->Close();
  auto got = srv.Got();
  EXPECT_EQ(got[0].first, "/c/node.log.example/" + std::string(64, '1'));
  EXPECT_EQ(got[0].second, "[{\"text\":\"over tls\"}\n]");
  EXPECT_TRUE(h.Warnings().empty());
}

// A certificate nobody vouches for is refused before any request is sent, and the refusal is
// reported to the node's tracker, which the transport reaches through its own copy: the pointer
// the builder was given is gone by the time it dials. The trusted server clears the report.
TEST(NodeTransport, RefusedCertificateIsReportedToHealth) {
  LogTestCA ca;
  HTTPSLogServer bad("127.0.0.1:0", SelfSignedLocalhost());
  HTTPSLogServer good("127.0.0.1:0", ca.Leaf());
  TrackerRig h;
  http::RoundTripperPtr tr;
  {
    // This copy of the tracker ends with the block while the transport lives on. A transport that
    // kept the bare pointer would use a dead object at the first dial below.
    health::Tracker shortLived = h.t;
    TransportOptions o = detail::NodeTransportOptions("localhost", nullptr, &shortLived, Discard());
    o.TLSClientConfig = ca.Trusted();
    tr = detail::NewRealTransport(o);
  }
  auto refused = PostThrough(tr, "https://localhost:" + bad.Port() + "/c/x/y");
  ASSERT_FALSE(refused.ok());
  // The server records a request when its handler runs, so an empty list shows that the client
  // gave up during the handshake.
  EXPECT_TRUE(bad.Got().empty());
  auto warnings = h.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Corvane could not establish an encrypted connection with '\"localhost\"': "
                              "likely intercepted connection; certificate is self-signed by ",
                              0),
            0u)
      << warnings[0];

  // The same transport goes to the same host name on another port, so this success must withdraw
  // the warning raised for "localhost".
  auto accepted = PostThrough(tr, "https://localhost:" + good.Port() + "/c/x/y");
  ASSERT_TRUE(accepted.ok()) << accepted.err().Message();
  EXPECT_EQ((*accepted)->StatusCode, 200);
  (void)(*accepted)->Body->Close();
  EXPECT_TRUE(h.Warnings().empty());
}

// Forwards to the socket-policy dialer and keeps the addresses it was asked for.
class RecordingPolicyDialer final : public netns::Dialer {
 public:
  explicit RecordingPolicyDialer(netns::DialerPtr os) : os_(std::move(os)) {}
  Result<net::ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                   std::string_view address) const override {
    {
      // The address is noted before dialing, so failed attempts are kept too. The lock covers only
      // the list, so a slow dial does not hold up Addrs().
      MutexLock l(mu_);
      addrs_.emplace_back(address);
    }
    return os_->DialContext(ctx, network, address);
  }
  std::vector<std::string> Addrs() const {
    MutexLock l(mu_);
    return addrs_;
  }

 private:
  netns::DialerPtr os_;
  mutable Mutex mu_;
  mutable std::vector<std::string> addrs_ HOLLIN_GUARDED_BY(mu_);
};

// "localhost" names 127.0.0.1, where nothing listens on the log port; the log server is on
// 127.0.0.2, which only a relay's bootstrap-DNS answer gives. The first dial fails, the fallback
// asks the relay and reaches the server; both dials go through the socket policy.
TEST(NodeTransport, FailedDialFallsBackToBootstrapDNS) {
  LogTestCA ca;
  // The hole: bound, never listening, so a connection to the log port on 127.0.0.1 is refused.
  // It takes its port first, as the kernel's choice is free on 127.0.0.1, where the machine's
  // other sockets are; the log server then needs the same port on 127.0.0.2.
  int hole = -1;
  std::shared_ptr<net::TCPListener> logLn;
  for (int attempt = 0; attempt < 20 && logLn == nullptr; attempt++) {
    hole = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr*>(&a), &alen), 0) << strerror(errno);
    auto ln = net::Listen("tcp", "127.0.0.2:" + std::to_string(ntohs(a.sin_port)));
    if (ln.ok()) {
      logLn = *ln;
    } else {
      close(hole);
    }
  }
  ASSERT_NE(logLn, nullptr);
  HTTPSLogServer logs(logLn, ca.Leaf());

  auto relayCert = *tls::GenerateSelfSigned({"relay1.test"});
  auto relayPool = std::make_shared<tls::CertPool>();
  relayPool->AddCert(relayCert.cert);
  bakedroots::ResetForTest baked(relayPool);
  auto relayKP = std::make_shared<tls::KeyPair>();
  relayKP->Certificate = {relayCert.cert};
  relayKP->Key = relayCert.key;
  HTTPSLogServer relay("127.0.0.1:0", relayKP, "{\"localhost\":[\"127.0.0.2\"]}");
  vellcfg::DERPMap m;
  vellcfg::DERPRegion r;
  r.RegionID = vellcfg::DERPRegionID(1);
  r.RegionCode = "r1";
  vellcfg::DERPNode n;
  n.Name = "1a";
  n.RegionID = r.RegionID;
  n.HostName = "relay1.test";
  n.IPv4 = "127.0.0.1";
  r.Nodes.emplace();
  r.Nodes->push_back(n);
  m.Regions.emplace();
  (*m.Regions)[r.RegionID] = r;
  // The map has a single region with a single node, so the fallback has just this relay to ask.
  // The port is overridden because the relay runs on one picked by the kernel.
  dnsfallback::SetBuiltinDERPMapForTest(*json::Marshal(m));
  dnsfallback::SetRelayPortForTest(static_cast<uint16_t>(std::stoi(relay.Port())));
  // A destructor puts the relay settings back, so it also happens when an ASSERT leaves the test
  // early.
  struct restoreRelays {
    ~restoreRelays() {
      dnsfallback::SetBuiltinDERPMapForTest("");
      dnsfallback::SetRelayPortForTest(443);
    }
  } restore;

  std::shared_ptr<RecordingPolicyDialer> policy;
  // The wrapper has to be installed before the options are built, because that is when the dialer
  // is wrapped. It applies to the whole process, so the guard below installs the normal one again.
  netns::SetSocksWrap([&](netns::DialerPtr os) {
    policy = std::make_shared<RecordingPolicyDialer>(std::move(os));
    return policy;
  });
  struct restoreWrap {
    ~restoreWrap() { netns::SetSocksWrap(netns::WrapSocks); }
  } restoreW;

  LogLines lines;
  TransportOptions o = detail::NodeTransportOptions("localhost", nullptr, nullptr, lines.logf());
  ASSERT_NE(policy, nullptr);
  o.TLSClientConfig = ca.Trusted();
  auto resp = PostThrough(detail::NewRealTransport(o), "https://localhost:" + logs.Port() + "/c/x/y");
  // The hole stays bound until the request is over, so that no other program can start listening
  // there and answer the first dial.
  close(hole);
  ASSERT_TRUE(resp.ok()) << resp.err().Message();
  EXPECT_EQ((*resp)->StatusCode, 200);
  (void)(*resp)->Body->Close();
  ASSERT_EQ(logs.Got().size(), 1u);
  EXPECT_EQ(logs.Got()[0].first, "/c/x/y");
  EXPECT_EQ(relay.Got().at(0).first, "/bootstrap-dns?q=localhost");
  EXPECT_TRUE(lines.Has("logvell: dial \"localhost:" + logs.Port() + "\" failed: "));
  EXPECT_TRUE(lines.Has("logvell: bootstrap dial succeeded"));
  auto dialed = policy->Addrs();
  // The connection to the relay may be recorded between the two dials, so only the first and last
  // addresses are fixed: the host name at first, and the address from the relay's answer at the
  // end.
  ASSERT_GE(dialed.size(), 2u);
  EXPECT_EQ(dialed.front(), "localhost:" + logs.Port());
  EXPECT_EQ(dialed.back(), "127.0.0.2:" + logs.Port());
}

}  // namespace
}  // namespace hollin::logpolicy
