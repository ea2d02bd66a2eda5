// The "webclient" feature: the backend makes its device web interface with the interface's own
// server, which sits above the backend.
#pragma once

namespace hollin::webclient {

// Registers the feature and installs the backend's maker. Called once at load.
void Init();

}  // namespace hollin::webclient
