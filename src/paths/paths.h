// Where the node keeps its files by default. The state stores add the rest of this package.
#pragma once

#include <string>

namespace hollin::paths {

// The default path of the node's state file: the distribution's state path when it, its
// directory or the directory above is writable; else, for a process not running as root, the
// data-home directory's "corvane/corvaned.state"; else empty. Never fails.
std::string DefaultCorvanedStateFile();

}  // namespace hollin::paths
