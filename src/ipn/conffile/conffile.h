// The node configuration file: a LooseJSON text (comments and trailing commas allowed) holding one
// ipn::ConfigVAlpha of version "alpha0", read from a path or, for "vm:user-data", from the cloud
// instance's user data. Every failure to read the source wraps ErrNoConfig, so a caller tells a
// missing source from a file that is present but wrong.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "ipn/conf.h"

namespace hollin::conffile {

struct Config {
  std::string Path;     // as given, or "vm:user-data"
  std::string Raw;      // the bytes as read
  std::string Std;      // Raw as standard JSON: same length, same line structure
  std::string Version;  // always "alpha0"
  ipn::ConfigVAlpha Parsed;
};

// "no config present".
const Error& ErrNoConfig();

// The path that reads the cloud instance's user data.
inline constexpr std::string_view kVMUserDataPath = "vm:user-data";

struct Options {
  // host:port of the instance metadata service; empty: there is none (the build default).
  std::string metadataAddr = std::string(DefaultMetadataAddr());

  static std::string_view DefaultMetadataAddr();
};

Result<Config> Load(std::string_view path, const Options& opts = {});

// The part of Load after reading: the text's conversion, its version check and the strict decode.
// path only names the file in errors.
Result<Config> Parse(std::string_view path, std::string raw);

}  // namespace hollin::conffile
