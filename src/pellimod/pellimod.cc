// libpellimod.so: the native module and the C interface. The references below keep the objects
// that hold them (and so the module constructor) in the link.
#include <hollin/hollin.h>
#include "internal/harmony/napi/module.h"

namespace {

[[gnu::used]] void* const kEntries[] = {
    reinterpret_cast<void*>(&RegisterPellimodModule), reinterpret_cast<void*>(&HollinStart),
    reinterpret_cast<void*>(&HollinStatus),           reinterpret_cast<void*>(&HollinStop),
    reinterpret_cast<void*>(&HollinLogsDrain),        reinterpret_cast<void*>(&HollinSetLogHook),
    reinterpret_cast<void*>(&HollinFree),
};

}  // namespace
