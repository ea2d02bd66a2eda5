// hollin-demo: the library's main job shown with two nodes on this machine. Node A is the
// development host loading libpellimod.so, peer B a second node serving HTTP; a coordination
// server and a relay run inside this program. The demo fetches B's /hello and a 20 MiB file
// through A's proxy (plainly and with CONNECT), checks the file's digest and prints a summary.
//
//   hollin-demo [--host PATH] [--nodehost PATH] [--lib PATH] [--bytes N]
//
// It runs in a private network namespace holding only loopback, entering one with unshare(1)
// when it is not in one already, so no node can send a packet off this machine. If unshare is
// refused it runs on the machine's loopback with the port mapper off, and says so.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/mesh/mesh.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using hollin::testsupport::Mesh;

constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kEnteredFlag = "--netns-entered";
constexpr const char* kLoopbackFlag = "--loopback";

struct Ran {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs argv[0] (an absolute path) with the given environment and collects its output.
Ran run(const std::vector<std::string>& argv, char** envp = environ) {
  Ran r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return r;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    r.out = argv[0] + ": " + std::strerror(rc);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Whether this network namespace has no interface but loopback.
bool loopbackOnly() {
  std::ifstream f("/proc/net/dev");
  if (!f) return false;
  std::string line;
  int n = 0;
  bool any = false;
  while (std::getline(f, line)) {
    if (n++ < 2) continue;  // the two heading lines
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    any = true;
    if (name != "lo") return false;
  }
  return any;
}

bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && !(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Re-executes this program in a private network namespace, or (if that is refused) on this
// machine's loopback with the port mapper off; returns only when even that failed.
int reexec(const std::vector<std::string>& rest) {
  const std::string self = selfPath();
  if (self.empty()) {
    std::fprintf(stderr, "demo: cannot find this program's path\n");
    return 1;
  }
  // As root a network namespace alone; otherwise inside a user namespace, as Debian 12 allows.
  std::vector<std::string> ways;
  if (::geteuid() == 0) ways.push_back("-n");
  ways.push_back("-rn");
  std::string why;
  for (const std::string& w : ways) {
    Ran probe = run({kUnshare, w, "/bin/true"});
    if (probe.code != 0) {
      why = probe.out;
      continue;
    }
    std::printf("demo: entering a private network namespace (unshare %s)\n", w.c_str());
    std::fflush(stdout);
    std::vector<std::string> argv = {kUnshare, w, self, kEnteredFlag};
    argv.insert(argv.end(), rest.begin(), rest.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(kUnshare, args.data());
    why = std::string("exec: ") + std::strerror(errno);
  }
  while (!why.empty() && why.back() == '\n') why.pop_back();
  std::printf(
      "demo: unshare was refused (%s): running on this machine's loopback instead, with "
      "CV_DISABLE_PORTMAPPER=1 so neither node probes the LAN gateway\n",
      why.empty() ? "no reason given" : why.c_str());
  std::fflush(stdout);
  // The knob goes in at exec, so both nodes inherit it and no environment is written later.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "CV_DISABLE_PORTMAPPER=", 22) != 0) env.emplace_back(*e);
  }
  env.emplace_back("CV_DISABLE_PORTMAPPER=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv = {self, kLoopbackFlag};
  argv.insert(argv.end(), rest.begin(), rest.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execve(self.c_str(), args.data(), envp.data());
  std::fprintf(stderr, "demo: exec %s: %s\n", self.c_str(), std::strerror(errno));
  return 1;
}

// A string or array member of a flat JSON object, raw (strings without their quotes).
std::string member(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  auto i = json.find(k);
  if (i == std::string::npos) return {};
  i += k.size();
  if (i < json.size() && json[i] == '"') {
    auto e = json.find('"', i + 1);
    return e == std::string::npos ? std::string() : json.substr(i + 1, e - i - 1);
  }
  if (i < json.size() && json[i] == '[') {
    auto e = json.find(']', i);
    return e == std::string::npos ? std::string() : json.substr(i, e - i + 1);
  }
  auto e = json.find_first_of(",}", i);
  return json.substr(i, e == std::string::npos ? std::string::npos : e - i);
}

std::string digest(const std::string& path) {
  Ran r = run({"/usr/bin/sha256sum", path});
  return r.code == 0 ? r.out.substr(0, r.out.find(' ')) : std::string();
}

// curl without this program's environment: no proxy variables, no user configuration.
Ran curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "/usr/bin/curl", "-q", "-sS"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

class Steps {
 public:
  // The mesh whose logs a failure shows.
  void Show(Mesh* m) { m_ = m; }
  void Begin(const std::string& what) {
    what_ = what;
    t0_ = Clock::now();
    std::printf("demo: [%d] %s ...\n", ++n_, what.c_str());
    std::fflush(stdout);
  }
  void Ok(const std::string& detail = "") {
    double s = std::chrono::duration<double>(Clock::now() - t0_).count();
    std::printf("demo: [%d] ok (%.2f s)%s%s\n", n_, s, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stdout);
  }
  [[noreturn]] void Fail(const std::string& detail) {
    std::printf("demo: [%d] %s FAILED: %s\n", n_, what_.c_str(), detail.c_str());
    if (m_ != nullptr) std::printf("demo: the logs' tails:\n%s", m_->Diagnostics().c_str());
    std::fflush(stdout);
    if (m_ != nullptr) m_->Close();
    std::exit(1);
  }

 private:
  Mesh* m_ = nullptr;
  std::string what_;
  Clock::time_point t0_;
  int n_ = 0;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

int usage() {
  std::fprintf(stderr, "usage: hollin-demo [--host PATH] [--nodehost PATH] [--lib PATH] [--bytes N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of this output that goes away must not end the demo before it cleans up.
  ::signal(SIGPIPE, SIG_IGN);
  Mesh::Options o;
  o.HostPath = HOLLIN_HOST_PATH;
  o.NodehostPath = HOLLIN_NODEHOST_PATH;
  o.LibPath = HOLLIN_PELLIMOD_PATH;
  bool entered = false, loopback = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == kEnteredFlag) {
      entered = true;
      continue;
    }
    if (a == kLoopbackFlag) {
      loopback = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--host") {
      o.HostPath = v;
    } else if (a == "--nodehost") {
      o.NodehostPath = v;
    } else if (a == "--lib") {
      o.LibPath = v;
    } else if (a == "--bytes") {
      o.FileBytes = std::strtoull(v.c_str(), nullptr, 10);
    } else {
      return usage();
    }
    rest.push_back(a);
    rest.push_back(v);
  }

  if (!entered && !loopback && !loopbackOnly()) return reexec(rest);
  if (entered || !loopback) {
    if (!bringLoopbackUp()) {
      std::fprintf(stderr, "demo: cannot bring the loopback interface up: %s\n", std::strerror(errno));
      return 1;
    }
    std::printf("demo: in a private network namespace with only loopback\n");
  }
  if (loopback) o.HostEnv.push_back("CV_DISABLE_PORTMAPPER=1");

  Steps steps;
  steps.Begin("start the coordination server, the relay and node B, then A's host");
  std::string err;
  std::unique_ptr<Mesh> m = Mesh::Start(o, &err);
  if (!m) steps.Fail(err);
  steps.Ok("B is " + m->BName() + " (" + m->BIPv4() + ", " + m->BIPv6() + ")");
  steps.Show(m.get());

  steps.Begin("start node A");
  std::string reply = m->Command("start " + m->StartConfig());
  if (reply != "ok") steps.Fail("start replied \"" + reply + "\"");
  steps.Ok();

  steps.Begin("wait until A is ready");
  std::string status = m->Command("wait-ready 90", std::chrono::seconds(100));
  if (status.empty() || status.rfind("timeout", 0) == 0) steps.Fail(status.empty() ? "no reply" : status);
  steps.Ok();
  std::printf("demo: A's status: %s\n", status.c_str());
  const std::string proxy = member(status, "proxyAddr");
  const std::string aIPs = member(status, "ips");

  const std::string base = "http://" + m->BName() + ":8080";
  steps.Begin("GET " + base + "/hello through A's proxy " + proxy + " (plain)");
  Ran hello = curl({"--max-time", "60", "-x", "http://" + proxy, base + "/hello"});
  if (hello.code != 0 || hello.out != "hello from node-b\n") {
    steps.Fail("curl exit " + std::to_string(hello.code) + ": " + trimmed(hello.out));
  }
  steps.Ok(trimmed(hello.out));

  const std::string got = m->Dir() + "/got.bin";
  steps.Begin("GET " + base + "/file through A's proxy with CONNECT");
  Ran file = curl({"--max-time", "180", "-p", "-x", "http://" + proxy, "-o", got, "-w",
                   "%{http_code} %{size_download} %{time_total}", base + "/file"});
  int code = 0;
  double bytes = 0, secs = 0;
  if (file.code != 0 || std::sscanf(file.out.c_str(), "%d %lf %lf", &code, &bytes, &secs) != 3 || code != 200) {
    steps.Fail("curl exit " + std::to_string(file.code) + ": " + trimmed(file.out));
  }
  const double mbps = secs > 0 ? bytes / secs / 1e6 : 0;
  char rate[96];
  std::snprintf(rate, sizeof rate, "%.0f bytes in %.2f s, %.1f MB/s", bytes, secs, mbps);
  steps.Ok(rate);

  steps.Begin("compare SHA-256 (sha256sum) of the file B serves and the one received");
  const std::string want = digest(m->FilePath()), have = digest(got);
  const bool match = !want.empty() && want == have;
  if (!match) steps.Fail("B's " + want + ", received " + have);
  steps.Ok(have);

  steps.Begin("stop node A");
  reply = m->Command("stop");
  if (reply != "ok") steps.Fail("stop replied \"" + reply + "\"");
  steps.Ok();

  std::printf(
      "\ndemo: summary\n"
      "  network     %s\n"
      "  node A      %s, proxy %s\n"
      "  node B      %s [\"%s\",\"%s\"]\n"
      "  /hello      %s (plain proxy request)\n"
      "  /file       %.0f bytes through CONNECT, %.1f MB/s\n"
      "  SHA-256     %s (%s)\n"
      "demo: passed\n",
      loopback ? "this machine's loopback (no private namespace)" : "a private namespace, loopback only",
      aIPs.c_str(), proxy.c_str(), m->BName().c_str(), m->BIPv4().c_str(), m->BIPv6().c_str(),
      trimmed(hello.out).c_str(), bytes, mbps, match ? "match" : "MISMATCH", have.c_str());
  std::fflush(stdout);
  m->Close();
  return 0;
}
