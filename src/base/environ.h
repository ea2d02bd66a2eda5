// The process environment as the library sees it: read once, when the library loads (or at the
// first lookup, whichever comes first), and never written afterwards. setenv is not safe against a
// concurrent getenv, and the C library reads the environment itself (localtime_r reads TZ), so
// values set after load live here instead, shadowing what was read.
//
// The knob registry (envknob) is the one writer; everything else only looks values up. Code above
// base reads through envknob; base's own readers (proxy variables, certificate files) use Lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollin::env {

// Takes the snapshot of the process environment now, if no lookup took it yet. The library's
// load-time initialisation calls it; calling it again does nothing.
void Load();

// The value of name; nullopt when unset. A name set to the empty text is set.
std::optional<std::string> Lookup(std::string_view name);
// The value of name, empty when unset.
std::string Get(std::string_view name);
// The value name had when the environment was read, ignoring later Set calls.
std::optional<std::string> Initial(std::string_view name);

// Replaces the value of name (the process environment itself is left alone). For the knob registry
// and for tests of code in base that reads a variable.
void Set(std::string_view name, std::string_view value);

// "NAME=value" entries for a child process, in byte order of the names, leaving out the names for
// which omit returns true.
std::vector<std::string> Environ(const std::function<bool(std::string_view name)>& omit = {});

}  // namespace hollin::env
