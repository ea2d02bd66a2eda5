/*
 * Hands out the process-wide policy client, choosing between two no-op instances by whether a test
 * is running.
 */
#include "util/syspolicy/policyclient/policyclient.h"

#include "util/testenv/testenv.h"

namespace hollin::policyclient {

Client& Get() {
  // Allocated once and not deleted, so the reference stays usable while the process exits.
  static NoPolicyClient* const forTests = new NoPolicyClient();
  static NoPolicyClient* const client = new NoPolicyClient();
  if (testenv::InTest()) return *forTests;
  return *client;
}

}  // namespace hollin::policyclient
