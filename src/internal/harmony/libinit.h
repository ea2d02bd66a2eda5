// The library's load-time initialisation, in one explicit order (C++ orders nothing across
// files). The module constructor runs it; every exported function waits for it first.
#pragma once

namespace hollin::harmony {

// Runs the initialisation once; concurrent callers wait until it has finished.
void InitLibrary();

}  // namespace hollin::harmony
