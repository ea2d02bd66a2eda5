// Opens made anywhere in the program that links open_counter.cc: files (open, openat) and
// directory listings (opendir) that succeeded, and attempts of either that failed (a missing
// record is looked up by opening it).
#pragma once

#include <atomic>

namespace hollin::bench {

extern std::atomic<long> FileOpens;
extern std::atomic<long> DirOpens;
extern std::atomic<long> FailedOpens;

}  // namespace hollin::bench
