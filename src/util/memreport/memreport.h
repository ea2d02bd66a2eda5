// What this process can report about its memory and threads without a sampling profiler: the
// allocator's own statistics and the kernel's view of the threads. No allocation-site samples exist,
// so nothing here is a heap profile in the protocol-buffer profile format.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/server.h"

namespace hollin::memreport {

// The allocator's description of every arena, as the XML document glibc's malloc_info writes.
// Fails where the C library has no such report.
Result<std::string> AllocatorXML();

// The allocator's totals and the process's memory lines of /proc/self/status, as text.
std::string AllocatorStatsText();

// One line per thread of the process: id, state and name, from /proc/self/task.
std::string ThreadsText();

// Hands free heap memory back to the system: the allocator's nearest thing to a collection.
void TrimHeap();

// Serves the named report: "heap" and "allocs" (the allocator keeps no history, so both report
// its current state; a positive "gc" trims first; "debug" non-zero gives text, zero the XML), and
// "threads". Any other name is 404 "Unknown profile".
void ServeNamed(std::string_view name, http::ResponseWriter& w, http::Request& r);

}  // namespace hollin::memreport
