// Requests the coordination server sends the node to run (control to node): a route table by
// method and path, filled while the program loads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http/server.h"

namespace hollin::ipnlocal {

class LocalBackend;

using C2NHandler = std::function<void(LocalBackend&, http::ResponseWriter&, http::Request&)>;

// pattern: "METHOD /path" or "/path" (any method). Call only while the program loads; a second
// registration of the same key aborts.
void RegisterC2N(std::string_view pattern, C2NHandler h);

// "Content-Type: application/json", then v's JSON and a newline.
template <class T>
void writeJSON(http::ResponseWriter& w, const T& v);

}  // namespace hollin::ipnlocal
