// The records the node exchanges with the coordination server as JSON over the control channel.
//
// Conventions shared by every record here:
//   - A record lists its fields once (HOLLIN_RECORD) in wire order, with its keys and omission
//     modes; JSON, printing and deep hashing all come from that one list.
//   - Go-style pointers to records are std::optional<T>, or Box<T> (the same, held on the heap)
//     for large ones that are usually missing: copying a record is a deep copy, == compares
//     contents. Records that are shared once published travel as views
//     (NodeView, HostinfoView, ...) over std::shared_ptr<const T>.
//   - A list or map that tells null from empty is std::optional<std::vector<T>> (or of a map):
//     every list or map that is written even when empty, every list that is a map's value, and
//     the lists whose equality or receive rules tell missing from empty. Lists left out when
//     empty, whose missing and empty forms mean the same, are plain vectors. Byte strings are
//     plain Bytes (null when empty).
//   - Decoding stops at the first error and leaves what it bound so far; to keep state
//     unchanged on bad input, decode into a fresh value and swap it in on success.
#pragma once

#include "vellcfg/c2n.h"
#include "vellcfg/caps.h"
#include "vellcfg/derp.h"
#include "vellcfg/dns.h"
#include "vellcfg/filter.h"
#include "vellcfg/hostinfo.h"
#include "vellcfg/ids.h"
#include "vellcfg/map.h"
#include "vellcfg/map_state.h"
#include "vellcfg/node.h"
#include "vellcfg/portrange.h"
#include "vellcfg/register.h"
#include "vellcfg/ssh.h"
#include "vellcfg/vka.h"
