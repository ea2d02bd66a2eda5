#include "util/osuser/osuser.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "base/fmt.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "envknob/envknob.h"
#include "types/logger/stdlog/stdlog.h"
#include "version/distro/distro.h"

namespace hollin::osuser {

namespace {

constexpr Duration kGetentTimeout = std::chrono::seconds(10);
constexpr size_t kMaxOutput = 1 << 20;

User GokrazyRoot() { return User{"0", "0", "root", "Gokrazy", "/"}; }

struct Hooks {
  Mutex mu;
  CommandRunner runner HOLLIN_GUARDED_BY(mu);
  std::function<std::string()> distro HOLLIN_GUARDED_BY(mu);
};

Hooks& TheHooks() {
  static Hooks* const h = new Hooks();
  return *h;
}

Result<std::string> RunGetent(const Context& ctx, const std::vector<std::string>& args) {
  CommandRunner r;
  {
    Hooks& h = TheHooks();
    MutexLock l(h.mu);
    r = h.runner;
  }
  if (r) return r(ctx, args);
  return RunCommand(ctx, GetentPath(), args);
}

std::string Distro() {
  std::function<std::string()> fn;
  {
    Hooks& h = TheHooks();
    MutexLock l(h.mu);
    fn = h.distro;
  }
  return fn ? fn() : std::string(distro::Get());
}

bool IsRootName(std::string_view s) { return s == "root" || s == "0"; }

}  // namespace

Result<std::string> RunCommand(const Context& ctx, const std::string& path,
                               const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoErr(errno, "pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argvs;
  argvs.push_back(path.substr(path.rfind('/') + 1));
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child sees the knobs as the registry holds them, but no secret.
  std::vector<std::string> envs = envknob::ChildEnviron();
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return ErrnoErr(rc, "exec " + path);
  }

  // Killing happens under mu and never after the child is reaped, so a recycled pid is safe.
  struct KillState {
    Mutex mu;
    bool reaped HOLLIN_GUARDED_BY(mu) = false;
    bool killed HOLLIN_GUARDED_BY(mu) = false;
  };
  auto ks = std::make_shared<KillState>();
  auto stop = AfterFunc(ctx, [ks, pid] {
    MutexLock l(ks->mu);
    if (ks->reaped) return;
    ks->killed = true;
    ::kill(pid, SIGKILL);
  });

  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput) output.append(buf, size_t(n));
  }
  ::close(out[0]);
  stop();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool killed;
  {
    MutexLock l(ks->mu);
    ks->reaped = true;
    killed = ks->killed;
  }
  if (killed && ctx.Err()) return ctx.Err();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  if (WIFEXITED(status)) return Error(std::make_shared<ExitError>(WEXITSTATUS(status), 0));
  return Error(std::make_shared<ExitError>(-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

const Error& ErrUserNotFound() {
  static const Error& err = *new Error(NewError("user not found"));
  return err;
}

std::string ExitError::Message() const {
  if (signal_ != 0) {
    std::string name = strsignal(signal_);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return Sprintf("exit status %d", code_);
}

std::string GetentPath() {
  static const std::string path = [] {
    for (const char* p : {"/usr/bin/getent", "/bin/getent"}) {
      if (::access(p, X_OK) == 0) return std::string(p);
    }
    return std::string("/usr/bin/getent");
  }();
  return path;
}

CommandRunner SetCommandRunner(CommandRunner r) {
  Hooks& h = TheHooks();
  MutexLock l(h.mu);
  std::swap(h.runner, r);
  return r;
}

std::function<std::string()> SetDistroForTest(std::function<std::string()> fn) {
  Hooks& h = TheHooks();
  MutexLock l(h.mu);
  std::swap(h.distro, fn);
  return fn;
}

Result<User> PlatformLookupByName(std::string_view name) {
  std::string n(name);
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(4096);
  for (;;) {
    int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1 << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 && rc != ENOENT && rc != ESRCH) return ErrnoErr(rc, "user: lookup username " + n);
    break;
  }
  if (res == nullptr) return Error(std::make_shared<UnknownUserError>(n));
  User u;
  u.Uid = std::to_string(pw.pw_uid);
  u.Gid = std::to_string(pw.pw_gid);
  u.Username = pw.pw_name;
  u.Name = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
  // The full name is the first comma-separated part of the GECOS field.
  if (size_t comma = u.Name.find(','); comma != std::string::npos) u.Name.resize(comma);
  u.HomeDir = pw.pw_dir != nullptr ? pw.pw_dir : "";
  return u;
}

Result<User> LookupByUsername(std::string_view name) {
  Result<UserAndShell> r = lookup(name, PlatformLookupByName, false);
  if (!r.ok()) return r.err();
  return r->user;
}

Result<UserAndShell> lookup(std::string_view usernameOrUID, const PlatformLookup& std, bool wantShell) {
  if (Distro() == distro::Gokrazy) {
    // gokrazy has no user database; its one user is root.
    std::string shell = wantShell ? "/tmp/serial-busybox/ash" : "";
    Result<User> u = std(usernameOrUID);
    if (u.ok()) return UserAndShell{*u, shell};
    if (IsRootName(usernameOrUID)) return UserAndShell{GokrazyRoot(), shell};
    return ErrUserNotFound();
  }
  if (!wantShell) {
    Result<User> u = std(usernameOrUID);
    if (u.ok()) return UserAndShell{*u, ""};
  }
  return userLookupGetent(usernameOrUID, std);
}

Error checkGetentInput(std::string_view s) {
  static const Error& invalid = *new Error(NewError("invalid username or UID"));
  if (s.empty() || s.size() > 256 || s[0] == '-') return invalid;
  for (std::string_view rest = s; !rest.empty();) {
    Rune r = DecodeRune(rest);
    if (r.r < 0x20 || r.r == 0x7f || r.r == RuneError) return invalid;
    rest.remove_prefix(size_t(r.size));
  }
  return {};
}

bool checkParsedGetentField(std::string_view s) {
  if (!s.empty() && s[0] == '-') return false;
  for (std::string_view rest = s; !rest.empty();) {
    Rune r = DecodeRune(rest);
    if (r.r <= 0x1f || (r.r >= 0x7f && r.r <= 0x9f) || r.r == RuneError) return false;
    rest.remove_prefix(size_t(r.size));
  }
  return true;
}

Result<UserAndShell> parseGetentUser(std::string_view out) {
  std::string_view line = TrimSpace(out);
  if (line.find('\n') != std::string_view::npos) {
    return NewError("getent passwd output is not a single line");
  }
  std::vector<std::string_view> f;
  std::string_view rest = line;
  while (f.size() < 9) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    f.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  f.push_back(rest);
  if (f.size() > 7) return Errorf("getent passwd output has %d fields, want 7", f.size());
  f.resize(7);
  UserAndShell r;
  r.user.Username = std::string(f[0]);
  r.user.Uid = std::string(f[2]);
  r.user.Gid = std::string(f[3]);
  r.user.Name = std::string(f[4]);
  r.user.HomeDir = std::string(f[5]);
  r.shell = std::string(f[6]);
  const std::pair<const char*, const std::string*> mandatory[] = {
      {"Username", &r.user.Username},
      {"Uid", &r.user.Uid},
      {"Gid", &r.user.Gid},
      {"HomeDir", &r.user.HomeDir},
  };
  for (const auto& [field, value] : mandatory) {
    if (value->empty()) return Errorf("missing mandatory field %q", field);
  }
  if (!checkParsedGetentField(r.user.Username)) {
    return Errorf("invalid username field %q", r.user.Username);
  }
  if (!checkParsedGetentField(r.shell)) return Errorf("invalid shell field %q", r.shell);
  return r;
}

bool probeGetentDoubleDashSupport() {
  static OnceValue<bool> answer;
  return answer.Get([] {
    auto [ctx, cancel] = WithTimeout(Background(), kGetentTimeout);
    Result<std::string> plain = RunGetent(ctx, {"passwd", "root"});
    Result<std::string> dashed = plain.ok() ? RunGetent(ctx, {"passwd", "--", "root"})
                                            : Result<std::string>(plain.err());
    cancel();
    if (!plain.ok() || !dashed.ok()) return false;
    Result<UserAndShell> a = parseGetentUser(*plain);
    Result<UserAndShell> b = parseGetentUser(*dashed);
    if (!a.ok() || !b.ok()) return false;
    return b->user.Name == "root" && b->user.Uid == "0" && b->user.Gid == "0" && *a == *b;
  });
}

Result<UserAndShell> userLookupGetent(std::string_view name, const PlatformLookup& std) {
  if (Error err = checkGetentInput(name)) return err;
  std::vector<std::string> args = {"passwd"};
  if (probeGetentDoubleDashSupport()) args.push_back("--");
  args.emplace_back(name);
  auto [ctx, cancel] = WithTimeout(Background(), kGetentTimeout);
  Result<std::string> out = RunGetent(ctx, args);
  cancel();
  if (!out.ok()) {
    stdlog::Printf("error calling getent for user %q: %v", name, out.err());
    return getentFallback(out.err(), name, std);
  }
  Result<UserAndShell> parsed = parseGetentUser(*out);
  if (!parsed.ok()) {
    stdlog::Printf("getent for user %q returned invalid output %q: %v", name, *out, parsed.err());
    return getentFallback(parsed.err(), name, std);
  }
  return parsed;
}

Result<UserAndShell> getentFallback(const Error& getentErr, std::string_view name, const PlatformLookup& std) {
  Result<User> u = std(name);
  if (u.ok()) return UserAndShell{*u, ""};
  const ExitError* exit = As<ExitError>(getentErr);
  if (Is(getentErr, ErrnoErr(ENOENT)) || (exit != nullptr && exit->code() == 2)) return u.err();
  return Errorf("getent lookup failed: %w (os/user fallback: %v)", getentErr, u.err());
}

}  // namespace hollin::osuser
