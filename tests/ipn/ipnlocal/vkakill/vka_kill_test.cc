// A process killed inside its first bootstrap of the lock, before each of the bootstrap's
// directory creations, renames and flushes in turn: a restart never takes what is left for a
// store. Before the store is renamed into place the restart loads no lock and removes the
// temporary directory, and the next map bootstraps afresh; after it, the restart loads the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/http/request.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "ipn/ipnlocal/ipnlocaltest/ipnlocaltest.h"
#include "ipn/ipnlocal/local_impl.h"
#include "ipn/ipnlocal/vka.h"
#include "ipn/ipnlocal/vka_access.h"
#include "ipn/store/store.h"
#include "support/vkatest/vkatest.h"

extern char** environ;

namespace {

// Set in the child only: the thread whose steps are counted, the step to hold before, and where
// the hold is reported.
std::atomic<long> gArmedTid{0};
int gHoldAt = 0;
int gSteps = 0;
int gReportFd = -1;

void Step(const char* what, const char* path) {
  if (gArmedTid.load() == 0 || gArmedTid.load() != ::syscall(SYS_gettid)) return;
  if (++gSteps != gHoldAt) return;
  const std::string line = std::string("H ") + what + " " + path + "\n";
  (void)!::write(gReportFd, line.data(), line.size());
  for (;;) ::pause();  // until the parent's SIGKILL
}

}  // namespace

// The store's file-system steps, each a point the child can be held at before the call; they
// forward to the system calls. The store calls these directly, so they replace the C library's.
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  Step("mkdir", path);
  return ::mkdirat(AT_FDCWD, path, mode);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  Step("rename", from);
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int fsync(int fd) {
  char path[512] = {};
  if (gArmedTid.load() != 0) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    (void)!::readlink(link.c_str(), path, sizeof path - 1);
  }
  Step("fsync", path);
  return int(::syscall(SYS_fsync, fd));
}

namespace hollin::ipnlocal {
namespace {

using TA = vkaTestAccess;
namespace fs = std::filesystem;

ipn::PrefsView LoggedIn() {
  ipn::Prefs p = ipn::NewPrefs();
  persist::Persist ps;
  ps.PrivateNodeKey = key::NewNode();
  ps.NodeID = vellcfg::StableNodeID("n1");
  ps.UserProfile.ID = vellcfg::UserID(1);
  ps.UserProfile.LoginName = "u1@example.com";
  p.Persist = Box<persist::Persist>(std::move(ps));
  return ipn::View(std::make_shared<const ipn::Prefs>(std::move(p)));
}

// A backend on root whose profiles live in root/state.json, so a second one on the same root is
// the first one restarted; its control channel answers the lock's requests with genesis.
struct Node {
  std::unique_ptr<ipnlocaltest::TestBackend> tb;
  localBackendImpl& b() { return *tb->b; }

  Node(const fs::path& root, const vka::AUM& genesis) {
    ipnlocaltest::TestBackendOptions o;
    o.store = store::NewFileStore(Discard(), (root / "state.json").string()).value();
    tb = ipnlocaltest::newTestBackend(o);
    b().SetVarRoot(root.string());
    const std::string bootstrap =
        "{\"GenesisAUM\":" + json::Marshal(genesis.Serialize()).value() + "}";
    const std::string head = "{\"Head\":\"" + genesis.Hash().String() + "\"}";
    TA::setNoise(b(), [bootstrap, head](http::RequestPtr req) -> Result<http::ResponsePtr> {
      (void)io::ReadAll(*req->Body);
      auto resp = std::make_shared<http::Response>();
      resp->StatusCode = 200;
      resp->Body = http::StringBody(req->URL.Path == "/machine/vka/bootstrap" ? bootstrap : head);
      return resp;
    });
  }
  Error Reconcile(const vka::AUM& genesis) {
    TA::setCap(b(), true);
    netmap::NetworkMap nm;
    nm.VKAEnabled = true;
    nm.VKAHead = genesis.Hash().b;
    return TA::sync(b(), nm, *TA::currentPrefs(b()).AsStruct());
  }
};

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Run by the parent as a program of its own: logs in, reports its store path ("P <path>"), then
// bootstraps with every step of the calling thread counted; "D" when the bootstrap is done.
TEST(VKABootstrapKill, DISABLED_Child) {
  const fs::path root = Getenv("VKA_KILL_ROOT");
  ASSERT_FALSE(root.empty()) << "run by VKABootstrapKill.RestartFindsNoHalfMadeStore";
  gHoldAt = std::atoi(Getenv("VKA_KILL_AT").c_str());
  gReportFd = std::atoi(Getenv("VKA_KILL_FD").c_str());
  std::ifstream in(root / "genesis", std::ios::binary);
  const std::string g((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vka::AUM genesis;
  ASSERT_FALSE(genesis.Unserialize(AsBytes(g)));
  Node n(root, genesis);
  ASSERT_FALSE(TA::login(n.b(), LoggedIn()));
  const std::string p = "P " + TA::chonkPath(n.b()) + "\n";
  ASSERT_EQ(::write(gReportFd, p.data(), p.size()), ssize_t(p.size()));
  gArmedTid.store(::syscall(SYS_gettid));
  const Error err = n.Reconcile(genesis);
  gArmedTid.store(0);
  const std::string done = err ? "E " + err.Message() + "\n" : "D\n";
  (void)!::write(gReportFd, done.data(), done.size());
  ::_exit(0);
}

// Reads one line from fd, waiting at most 60 s for each part of it.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // the read end of its report pipe
};

Child Spawn(const fs::path& root, int holdAt) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Only the write end reaches the child, as fd 3.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).substr(0, 6) != "GTEST_") env.emplace_back(*e);
  }
  env.push_back("VKA_KILL_ROOT=" + root.string());
  env.push_back("VKA_KILL_AT=" + std::to_string(holdAt));
  env.push_back("VKA_KILL_FD=3");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=VKABootstrapKill.DISABLED_Child";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  Child c;
  EXPECT_EQ(::posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c.fd = p[0];
  return c;
}

int Reap(Child& c) {
  int status = 0;
  ::kill(c.pid, SIGKILL);
  EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  ::close(c.fd);
  return status;
}

TEST(VKABootstrapKill, RestartFindsNoHalfMadeStore) {
  const vkatest::Lock lock;
  const fs::path top = fs::temp_directory_path() / ("vka_kill_" + std::to_string(::getpid()));
  fs::remove_all(top);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{top};
  int tmpOnly = 0;  // kills that left the temporary directory and no store
  bool done = false;
  for (int at = 1; at <= 100 && !done; at++) {
    const fs::path root = top / std::to_string(at);
    fs::create_directories(root);
    {
      const Bytes g = lock.genesis.Serialize();
      std::ofstream(root / "genesis", std::ios::binary)
          .write(reinterpret_cast<const char*>(g.data()), std::streamsize(g.size()));
    }
    Child c = Spawn(root, at);
    std::string pathLine, stepLine;
    const bool reported = ReadLine(c.fd, pathLine) && ReadLine(c.fd, stepLine);
    const int status = Reap(c);
    ASSERT_TRUE(reported && pathLine.rfind("P ", 0) == 0)
        << "step " << at << ": the child ended with status " << status << " after \"" << pathLine
        << "\" \"" << stepLine << "\"";
    ASSERT_NE(stepLine.rfind("E ", 0), 0u) << stepLine;
    done = stepLine == "D";
    SCOPED_TRACE("killed before step " + std::to_string(at) + ": " + stepLine);
    const std::string dir = pathLine.substr(2);
    const std::string tmp = dir + ".tmp";
    const bool placed = fs::exists(dir);
    if (!placed && fs::exists(tmp)) tmpOnly++;

    // The restart: a new backend on the same root, loading as at start.
    Node n(root, lock.genesis);
    ASSERT_EQ(TA::chonkPath(n.b()), dir) << "the restart has another profile";
    const Error err = TA::init(n.b());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(fs::exists(tmp)) << "the load leaves the temporary directory";
    if (placed) {
      ASSERT_TRUE(TA::state(n.b()));
      EXPECT_EQ(TA::head(n.b()), lock.genesis.Hash().String());
    } else {
      EXPECT_FALSE(TA::state(n.b())) << "a half-made store was taken for a lock";
      EXPECT_FALSE(n.tb->logs.Has("vka initialized"));
      // The next map with the lock on bootstraps afresh.
      const Error again = n.Reconcile(lock.genesis);
      ASSERT_FALSE(again) << again.Message();
      EXPECT_TRUE(fs::is_directory(dir));
      EXPECT_FALSE(fs::exists(tmp));
      EXPECT_EQ(TA::head(n.b()), lock.genesis.Hash().String());
    }
  }
  EXPECT_TRUE(done) << "the bootstrap never finished";
  // The child was held inside the temporary directory's life, not only before or after it.
  EXPECT_GT(tmpOnly, 0);
}

}  // namespace
}  // namespace hollin::ipnlocal
