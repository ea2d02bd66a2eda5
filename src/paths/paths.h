// Default file locations of the node: the state directory's creation and permissions, the local
// API socket and the state file.
#pragma once

#include <string>

#include "base/error.h"

namespace hollin::paths {

// Creates dir with its missing parents (mode 0700), then applies the state-directory rule: a
// directory named "corvane" is made exactly 0700; other names are left alone.
Error MkStateDir(const std::string& dir);

// The default local API socket path for this host's distribution.
std::string DefaultCorvanedSocket();

// The default state-file path; empty when root can write none of the candidates.
std::string DefaultCorvanedStateFile();

// Installs the Unix rules (the state-directory permissions and the state-file default).
void Init();

}  // namespace hollin::paths
