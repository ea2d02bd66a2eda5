#include "types/empty/empty.h"
