#include "net/netmon/netmon.h"
