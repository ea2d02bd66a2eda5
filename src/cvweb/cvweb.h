// HTTP helpers shared by the node's web surfaces: error replies with a status, browser security
// headers and the rule for who may see debug pages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/server.h"
#include "base/netip/netip.h"

namespace hollin::cvweb {

// The runtime's error with a status, a message, a cause and extra reply headers.
using HTTPError = hollin::HTTPError;

// An HTTPError without headers.
Error MakeError(int code, std::string msg, Error cause = {});

// Writes err (an HTTPError, or wrapping one; anything else is a 500 with its text). Nothing is
// written for a request whose context has ended.
void WriteHTTPError(http::ResponseWriter& w, http::Request& r, const Error& err);

void AddBrowserHeaders(http::ResponseWriter& w);

// Overlay and loopback callers, CV_ALLOW_DEBUG_IP and the CV_DEBUG_TRUSTED_CIDRS prefixes; or a
// request whose "Corvane-Debug-Key" header matches the file CV_DEBUG_KEY_PATH names.
bool AllowDebugAccess(http::Request& r);

// Serves h only to requests AllowDebugAccess allows; 403 "debug access denied" otherwise.
http::HandlerPtr Protected(http::HandlerPtr h);

// The trusted-list knob's value as prefixes; a bad entry is logged and skipped.
std::vector<netip::Prefix> parseTrustedCIDRs(std::string_view v, const Logf& logf);

// Whether key equals the trimmed content of the key file, compared in constant time.
bool debugKeyMatches(std::string_view key, std::string_view fileContent);

}  // namespace hollin::cvweb
