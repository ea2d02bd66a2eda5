// Linked into every hollin_test(NETNS ...) program: enters the private network namespace.
#define HOLLIN_NETNS_MAIN
#include "support/netns_tun.h"
