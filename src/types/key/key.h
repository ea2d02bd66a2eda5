// The key types of the node: fixed-size values with one canonical text form each, held inline,
// secrets compared only in constant time.
#pragma once

#include "types/key/chal.h"
#include "types/key/derp.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
