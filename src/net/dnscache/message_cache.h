// The DNS message cache now lives in messagecache.h; this name stays for existing includes.
#pragma once

#include "net/dnscache/messagecache.h"
