// Operating-system user accounts by name: the platform's user database first, the getent command
// (run by absolute path, with an argument vector and a 10 s deadline) when that fails or when the
// login shell is wanted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace hollin::osuser {

// The platform's user record.
struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // full name
  std::string HomeDir;
  bool operator==(const User&) const = default;
};

// The platform lookup's answer for a name it does not know: "user: unknown user <name>".
class UnknownUserError final : public ErrorImpl {
 public:
  explicit UnknownUserError(std::string name) : name_(std::move(name)) {}
  std::string Message() const override { return "user: unknown user " + name_; }

 private:
  std::string name_;
};

// "user not found": on gokrazy, which has no user database, for any name but root.
const Error& ErrUserNotFound();

// The user named name.
Result<User> LookupByUsername(std::string_view name);

// ---- the parts of the lookup, replaceable and visible for tests ----

// A user record and the login shell (empty when the lookup gives none).
struct UserAndShell {
  User user;
  std::string shell;
  bool operator==(const UserAndShell&) const = default;
};

// Looks a user up in the platform's user database.
using PlatformLookup = std::function<Result<User>(std::string_view name)>;
// The platform's own lookup (getpwnam_r).
Result<User> PlatformLookupByName(std::string_view name);

// Runs getent with args under ctx and returns its standard output (standard error is dropped).
// A non-zero exit is an ExitError; a getent that does not exist fails with ENOENT.
using CommandRunner = std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& args)>;
// What the default runner does with GetentPath(): runs the program at the absolute path with the
// argument vector (argv[0] its base name), standard input and error on /dev/null, and collects
// standard output. The child is killed when ctx ends first; the result is then ctx.Err().
Result<std::string> RunCommand(const Context& ctx, const std::string& path,
                               const std::vector<std::string>& args);
// The absolute path the default runner executes.
std::string GetentPath();
// Replaces the runner (null restores the default); returns the previous one.
CommandRunner SetCommandRunner(CommandRunner r);
// Replaces the distribution detection (null restores the default); returns the previous one.
std::function<std::string()> SetDistroForTest(std::function<std::string()> fn);

// How a command ended when it did not exit 0: "exit status 2", "signal: killed".
class ExitError final : public ErrorImpl {
 public:
  ExitError(int code, int signal) : code_(code), signal_(signal) {}
  std::string Message() const override;
  int code() const { return code_; }      // -1 when killed by a signal
  int signal() const { return signal_; }  // 0 when it exited

 private:
  int code_, signal_;
};

Result<UserAndShell> lookup(std::string_view usernameOrUID, const PlatformLookup& std, bool wantShell);
Result<UserAndShell> userLookupGetent(std::string_view name, const PlatformLookup& std);
Result<UserAndShell> getentFallback(const Error& getentErr, std::string_view name, const PlatformLookup& std);
Result<UserAndShell> parseGetentUser(std::string_view out);
// "invalid username or UID" for a name getent must not be given.
Error checkGetentInput(std::string_view s);
// Whether a parsed field is usable: no leading "-", no control character, no U+FFFD.
bool checkParsedGetentField(std::string_view s);
// Whether the running getent accepts "--" before the key; computed once.
bool probeGetentDoubleDashSupport();

}  // namespace hollin::osuser
