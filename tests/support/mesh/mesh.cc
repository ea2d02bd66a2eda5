/*
 * Builds a small two-node network for tests out of child processes and in-process servers. Start
 * brings up the relay, then the coordination server that names it, then B, whose addresses it
 * reads from B's log, and last A's host process. From then on Command exchanges one line and one
 * reply with A over socket pairs, while both children log into the temporary directory that the
 * log getters read back. Close, also run by the destructor, undoes this from A to the relay, so a
 * Start that fails halfway needs no cleanup of its own.
 */
#include "support/mesh/mesh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/sanitizer.h"
#include "support/child_process.h"  // FreeLoopbackPort
#include "support/controlserver/control_server.h"
#include "support/derpserver/derpserver.h"
#include "support/meshcontrol/mesh_control.h"

extern char** environ;

namespace hollin::testsupport {
namespace {

// Used in three places: the coordination server accepts it, B gets it on its command line, and
// StartConfig puts it in A's config unless LoginByURL is set.
constexpr const char* kAuthKey = "hskey-mesh-harness";

// A missing file reads as "", which lets the log getters run before a child has written anything
// or before a log was rotated.
std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream b;
  b << f.rdbuf();
  return b.str();
}

constexpr int kQuitSeconds = HOLLIN_ASAN ? 60 : 10;

std::string tail(const std::string& s, size_t n = 4000) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// The same 20 MiB (or any size) of xorshift bytes the in-process two-node test serves.
bool writeXorshift(const std::string& path, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  // The seed is fixed, so each run writes the same bytes, and not zero, since xorshift never
  // leaves a zero state.
  uint32_t x = 2463534242u;
  std::string chunk;
  chunk.reserve(1 << 16);
  for (size_t done = 0; done < n;) {
    chunk.clear();
    // The last chunk takes what is left: for n = 100000 the chunks are 65536 and 34464 bytes.
    size_t m = std::min<size_t>(n - done, 1 << 16);
    for (size_t i = 0; i < m; i++) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      chunk.push_back(static_cast<char>(x));
    }
    f.write(chunk.data(), static_cast<std::streamsize>(m));
    done += m;
  }
  return static_cast<bool>(f);
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A's environment: this process's, with what a relay-only node in a namespace without a default
// route needs, then the caller's additions (a later NAME wins).
std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  return env;
}

std::vector<std::string> hostEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env = environment();
  std::vector<std::string> add = {"CV_ASSUME_NETWORK_UP_FOR_TEST=1"};
  add.insert(add.end(), extra.begin(), extra.end());
  for (const std::string& kv : add) {
    // The name keeps its '=', so that adding "PATH=x" replaces "PATH=..." and leaves "PATHEXT=..."
    // alone.
    std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

// The pointers refer into v's strings, so v must outlive them and stay unchanged. The closing null
// is what execve takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts argv[0] with stdin and stdout on the given descriptors (-1: /dev/null and the log) and
// stderr on the log. The child gets SIGTERM when the thread that started it ends, so a harness
// killed outright leaves no node behind: call Start from a thread that outlives the mesh.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in, int out,
            const std::string& log, std::string* err) {
  // Built before the fork because they allocate, which the child of a process with several threads
  // may not do before exec.
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *err = std::string("mesh: fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would come, so the child checks
    // that it still has the same parent.
    if (::getppid() != parent) ::_exit(127);
    int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int nf = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lf < 0 || nf < 0) ::_exit(127);
    // dup2 leaves close-on-exec off on descriptors 0 to 2, so these survive the exec while the log
    // and /dev/null originals, opened with it, are closed.
    if (::dup2(in >= 0 ? in : nf, 0) < 0 || ::dup2(out >= 0 ? out : lf, 1) < 0 || ::dup2(lf, 2) < 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Also reaps: once the child has ended, pid becomes -1, so that later calls cannot signal an
// unrelated process that got the same number.
bool running(pid_t& pid) {
  if (pid <= 0) return false;
  if (::waitpid(pid, nullptr, WNOHANG) == pid) {
    pid = -1;
    return false;
  }
  return true;
}

// SIGTERM, up to 10 s for the node's own Close, then SIGKILL.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < deadline;) {
    if (!running(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}


}  // namespace

struct Mesh::State {
  Options opts;
  std::string dir;
  std::unique_ptr<derpserver::Server> relay;
  std::unique_ptr<ControlServer> cs;
  std::unique_ptr<MeshControl> mc;
  pid_t bPid = -1;
  std::string b4, b6;
  int proxyPort = 0;

  // A: the host in command mode, its stdin and stdout on socket pairs.
  pid_t aPid = -1;
  int aIn = -1, aOut = -1;
  // Held by Command from sending a line to its reply and by Close while it ends A, so replies
  // cannot go to the wrong caller and the descriptors are not closed under a waiting Command.
  std::mutex cmdMu;
  std::string outBuf;  // read from aOut, not yet a whole line
  int owed = 0;        // replies of commands that timed out, still to be skipped
  bool closed = false;
  std::string hostExitProblem;  // set by endHost

  // The host's own output, then the bridge's log (which start rotates to hollin.log.1 at 8 MiB).
  std::string aLog() const {
    return readFile(dir + "/a.log") + readFile(dir + "/a/hollin.log.1") + readFile(dir + "/a/hollin.log");
  }
  std::string bLog() const { return readFile(dir + "/b.log"); }

  bool startHost(std::string* err);
  // The next reply line, or nullopt at the deadline or A's end.
  std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  void endHost();
};

bool Mesh::State::startHost(std::string* err) {
  // Socket pairs rather than pipes: a write after A has gone fails with MSG_NOSIGNAL instead of
  // raising SIGPIPE in the caller.
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    *err = std::string("mesh: socketpair: ") + std::strerror(errno);
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    *err = std::string("mesh: socketpair: ") + std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  aPid = spawn({opts.HostPath, "--lib", opts.LibPath, "--commands"}, hostEnvironment(opts.HostEnv), in[0],
               out[1], dir + "/a.log", err);
  ::close(in[0]);
  ::close(out[1]);
  // A's ends were just closed in this process, so a read on aOut reports the end of the stream
  // once A has gone. If spawn failed, these two are still kept and endHost closes them.
  aIn = in[1];
  aOut = out[0];
  return aPid > 0;
}

std::optional<std::string> Mesh::State::readLine(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Lines already buffered are served first, even past the deadline. If one read brings
    // "ok\nne", this returns "ok" and leaves "ne" for the next read to complete.
    if (auto nl = outBuf.find('\n'); nl != std::string::npos) {
      std::string line = outBuf.substr(0, nl);
      outBuf.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || aOut < 0) return std::nullopt;
    pollfd p{aOut, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return std::nullopt;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(aOut, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;  // A has gone
    outBuf.append(buf, static_cast<size_t>(r));
  }
}

// Runs under cmdMu, so it sends quit itself instead of calling Command, which takes the same
// mutex.
void Mesh::State::endHost() {
  if (aPid > 0) {
    bool gone = false;
    if (aIn >= 0) {
      std::string q = "quit\n";
      if (::send(aIn, q.data(), q.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(q.size())) {
        // quit stops the node; give it 10 s, as a phone's app would before being killed (more
        // under the address sanitizer, whose leak check runs at A's exit).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kQuitSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
          int status = 0;
          if (::waitpid(aPid, &status, WNOHANG) == aPid) {
            gone = true;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
              hostExitProblem = WIFEXITED(status)
                                    ? "A exited with status " + std::to_string(WEXITSTATUS(status))
                                    : "A died of signal " + std::to_string(WTERMSIG(status));
            }
            break;
          }
          // Drain replies so A never blocks on a full socket buffer.
          if (aOut >= 0) {
            pollfd p{aOut, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
              char buf[4096];
              if (::read(aOut, buf, sizeof buf) <= 0) {
                ::close(aOut);
                // A closed stream would make poll return at once, so it is dropped and the loop
                // sleeps instead.
                aOut = -1;
              }
            }
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
      }
    }
    if (!gone) {
      ::kill(aPid, SIGKILL);
      ::waitpid(aPid, nullptr, 0);
      hostExitProblem = "A did not end on quit and was killed";
    }
    // The log is copied now because Close deletes the directory afterwards, while HostExitProblem
    // is read after Close.
    if (!hostExitProblem.empty()) hostExitProblem += "\n" + tail(aLog());
    aPid = -1;
  }
  if (aIn >= 0) ::close(aIn);
  if (aOut >= 0) ::close(aOut);
  aIn = aOut = -1;
}

Mesh::Mesh() : s_(std::make_unique<State>()) {}

Mesh::~Mesh() { Close(); }

std::unique_ptr<Mesh> Mesh::Start(Options o, std::string* err) {
  std::string ignored;
  if (err == nullptr) err = &ignored;
  std::unique_ptr<Mesh> m(new Mesh());
  State& s = *m->s_;
  s.opts = std::move(o);
  char tmpl[] = "/tmp/hollin_mesh.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *err = std::string("mesh: mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  s.dir = tmpl;
  ::mkdir((s.dir + "/a").c_str(), 0700);
  ::mkdir((s.dir + "/b").c_str(), 0700);
  if (!writeXorshift(m->FilePath(), s.opts.FileBytes)) {
    *err = "mesh: cannot write " + m->FilePath();
    return nullptr;
  }

  derpserver::Options ro;
  ro.IPv6 = false;
  s.relay = derpserver::Server::Start(ro);
  if (!s.relay) {
    *err = "mesh: the relay did not start";
    return nullptr;
  }
  s.cs = std::make_unique<ControlServer>(ControlServer::Options{});
  MeshControl::Options mo;
  mo.AuthKeys = {kAuthKey};
  mo.RelayPort = s.relay->Port4();
  // Names the relay's self-signed certificate by its hash; MeshControl passes this on to the nodes
  // in the map it sends.
  mo.RelayCertName = "sha256-raw:" + s.relay->Leaf()->SHA256Hex();
  mo.RelayEndpoints = s.opts.DirectUDP;
  s.mc = std::make_unique<MeshControl>(*s.cs, mo);

  std::vector<std::string> bArgs = {s.opts.NodehostPath, "--dir", s.dir + "/b", "--control", "http://" + s.cs->Addr(),
                                    "--authkey", kAuthKey, "--hostname", "node-b", "--file", m->FilePath()};
  if (s.opts.DirectUDP) bArgs.push_back("--direct-udp");
  s.bPid = spawn(bArgs, environment(), -1, -1, s.dir + "/b.log", err);
  if (s.bPid <= 0) return nullptr;
  std::string line;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
    std::string log = s.bLog();
    // Waits for the newline as well, since the log may be read while the line is half written.
    if (auto i = log.find("NODEHOST READY "); i != std::string::npos && log.find('\n', i) != std::string::npos) {
      // 15 is the length of "NODEHOST READY ". A line "NODEHOST READY X Y" leaves "X Y", from
      // which b4 becomes X and b6 becomes Y.
      line = log.substr(i + 15, log.find('\n', i) - i - 15);
      break;
    }
    if (!running(s.bPid) || std::chrono::steady_clock::now() > deadline) {
      *err = "mesh: B never served\n" + m->Diagnostics();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto sp = line.find(' ');
  s.b4 = line.substr(0, sp);
  s.b6 = sp == std::string::npos ? std::string() : line.substr(sp + 1);

  // Chosen once here, so that each StartConfig call names the same port.
  s.proxyPort = FreeLoopbackPort();
  if (!s.startHost(err)) return nullptr;
  // The host answers once it has loaded the library.
  if (m->Command("status", std::chrono::seconds(20)).empty()) {
    *err = "mesh: A's host did not answer\n" + m->Diagnostics();
    return nullptr;
  }
  return m;
}

// An empty result can mean a timeout, a host that has gone, or a mesh already closed.
std::string Mesh::Command(const std::string& line, std::chrono::milliseconds limit) {
  State& s = *s_;
  std::lock_guard<std::mutex> l(s.cmdMu);
  if (s.aIn < 0) return {};
  std::string out = line + "\n";
  if (::send(s.aIn, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = s.readLine(deadline);
    if (!r) {
      // The reply may still arrive later. After one timeout owed is 1, so the next command reads
      // and drops one line, the late reply, and returns the one after it, all within its own
      // limit.
      s.owed++;
      return {};
    }
    if (s.owed > 0) {
      s.owed--;
      continue;
    }
    return *r;
  }
}

std::string Mesh::StartConfig() const {
  std::string cfg = "{\"hostname\":\"node-a\",\"deviceip\":" + jsonString(s_->opts.DeviceIP) +
                    ",\"control\":" + jsonString("http://" + s_->cs->Addr());
  // Without a key, the coordination server answers A's registration with an auth URL, which
  // PendingAuthURLs then lists.
  if (!s_->opts.LoginByURL) cfg += ",\"authkey\":" + jsonString(kAuthKey);
  cfg += ",\"statedir\":" + jsonString(s_->dir + "/a") + ",\"proxylisten\":" +
         jsonString("127.0.0.1:" + std::to_string(s_->proxyPort)) + "}";
  return cfg;
}

std::string Mesh::Dir() const { return s_->dir; }
// Made of the --hostname that Start gives B and the domain that MeshControl puts in the map, so it
// must change with either.
std::string Mesh::BName() const { return "node-b.hollin.test"; }
std::string Mesh::BIPv4() const { return s_->b4; }
std::string Mesh::BIPv6() const { return s_->b6; }
std::string Mesh::FilePath() const { return s_->dir + "/file.bin"; }
std::string Mesh::ALog() const { return s_->aLog(); }
std::string Mesh::BLog() const { return s_->bLog(); }

std::vector<std::string> Mesh::PendingAuthURLs() const {
  return s_->mc ? s_->mc->PendingAuthURLs() : std::vector<std::string>{};
}

int Mesh::LivePolls() const { return s_->mc ? s_->mc->LivePolls() : 0; }
// Close drops the relay, after which this is 0, so read the count before.
int Mesh::RelayConnections() const { return s_->relay ? s_->relay->Accepted() : 0; }
int Mesh::APid() const { return s_->aPid; }
int Mesh::BPid() const { return s_->bPid; }

std::string Mesh::Diagnostics() const {
  return "--- node A (" + s_->dir + "/a.log, a/hollin.log)\n" + tail(s_->aLog()) + "\n--- node B (" +
         s_->dir + "/b.log)\n" + tail(s_->bLog()) + "\n";
}

std::string Mesh::HostExitProblem() const { return s_->hostExitProblem; }

void Mesh::Close() {
  State& s = *s_;
  {
    std::lock_guard<std::mutex> l(s.cmdMu);
    if (s.closed) return;
    s.closed = true;
    // A goes first, while B and the servers still run, so that it can shut its node down against
    // live peers.
    s.endHost();
  }
  stop(s.bPid);
  // Releases the requests waiting in MeshControl's handlers, such as open map streams, before the
  // server under them closes.
  if (s.mc) s.mc->Close();
  if (s.cs) s.cs->Close();
  s.relay.reset();
  if (!s.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(s.dir, ec);
  }
}

}  // namespace hollin::testsupport
