// The exported C functions: thin entries into the bridge. No failure leaves them as an exception.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "internal/harmony/bridge.h"
#include <hollin/hollin.h>
#include "internal/harmony/libinit.h"
#include "internal/harmony/log.h"

namespace {

char* CText(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string FailureText(const char* what) {
  return std::string("ERR: internal failure: ") + what;
}

}  // namespace

extern "C" {

char* HollinStart(const char* configJSON) {
  try {
    hollin::harmony::InitLibrary();
    hollin::Error err = hollin::harmony::startBridge(configJSON == nullptr ? "" : configJSON);
    return CText(err ? "ERR: " + err.Message() : std::string());
  } catch (const std::exception& e) {
    return CText(FailureText(e.what()));
  } catch (...) {
    return CText(FailureText("unknown exception"));
  }
}

char* HollinStatus(void) {
  try {
    hollin::harmony::InitLibrary();
    return CText(hollin::harmony::bridgeStatus());
  } catch (...) {
    return CText("{}");
  }
}

void HollinStop(void) {
  try {
    hollin::harmony::InitLibrary();
    hollin::harmony::stopBridge();
  } catch (...) {
  }
}

char* HollinLogsDrain(void) {
  try {
    hollin::harmony::InitLibrary();
    return CText(hollin::harmony::drainLogs());
  } catch (...) {
    return CText("");
  }
}

void HollinSetLogHook(HollinLogHook hook) {
  try {
    hollin::harmony::InitLibrary();
  } catch (...) {
  }
  hollin::harmony::qx_set_log_hook(hook);
}

void HollinFree(char* text) { std::free(text); }

}  // extern "C"
