// Prints what testenv answers in a program without the test harness, then asserts being in one.
#include <stdio.h>

#include "util/testenv/testenv.h"

int main() {
  printf("InTest=%d InSimulatedTimeTest=%d\n", hollin::testenv::InTest() ? 1 : 0,
         hollin::testenv::InSimulatedTimeTest() ? 1 : 0);
  fflush(stdout);
  hollin::testenv::AssertInTest();
  printf("not reached\n");
  return 0;
}
