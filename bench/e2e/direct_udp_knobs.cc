// Linked only into the benchmark's copy of the library (the link wraps
// hollin::cvnet::SetHostNodeKnobs): the host knobs as the product sets them, less the one that
// keeps a phone's node on the relay, so that the direct rows can measure two nodes over UDP.
#include "envknob/envknob.h"

extern "C" {
void __real__ZN6hollin5cvnet16SetHostNodeKnobsEv();

void __wrap__ZN6hollin5cvnet16SetHostNodeKnobsEv() {
  __real__ZN6hollin5cvnet16SetHostNodeKnobsEv();
  hollin::envknob::Setenv("CV_DEBUG_ALWAYS_USE_DERP", "");
}
}  // extern "C"
