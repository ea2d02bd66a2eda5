// The network-conditions client as the magic socket's NetChecker: a factory that the magic socket
// (or whoever assembles it) uses in place of the client that reports nothing.
#pragma once

#include "wgengine/magicsock/magicsock.h"

namespace hollin::magicsockchecker {

// Makes a netcheck client from the magic socket's configuration.
magicsock::NetCheckerFactory Factory();

}  // namespace hollin::magicsockchecker
