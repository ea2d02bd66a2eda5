// Whether the process is a test run of the program's own test harness, for code that relaxes
// checks or skips background work under test. A production build always answers false.
#pragma once

#include <string_view>

namespace hollin::testenv {

// True in a GoogleTest program (the harness is linked in); computed once.
bool InTest();

// Stops the process with "func called outside of test binary" unless InTest().
void AssertInTest();

// The marker the test harness puts in the names of the tasks of a simulated-time test group, so
// that it leads their stack traces ("task <name> [running]:").
inline constexpr std::string_view SimulatedTimeMarker = "[simulated-time group]";

// Whether the calling task belongs to a simulated-time test group: false outside test runs;
// otherwise whether the first 128 bytes of the task's trace hold SimulatedTimeMarker.
bool InSimulatedTimeTest();

}  // namespace hollin::testenv
