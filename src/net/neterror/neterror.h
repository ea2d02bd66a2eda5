// Questions about errors of socket operations.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace hollin::neterror {

// A received packet was truncated (no test on this platform: false).
bool PacketWasTruncated(const Error& err);
// The send failed with EPERM, which counts as a packet lost on the way.
bool TreatAsLostUDP(const Error& err);
// A system call failed with exactly EIO, as a NIC without checksum offload answers a GSO send.
bool ShouldDisableUDPGSO(const Error& err);
// The other end or the pipe is closed.
bool IsClosedPipeError(const Error& err);

// Returned by a batched sender that switched segmentation offload off and retried.
class ErrUDPGSODisabled final : public ErrorImpl {
 public:
  ErrUDPGSODisabled(std::string onLaddr, Error retryErr) : OnLaddr(std::move(onLaddr)), RetryErr(std::move(retryErr)) {}
  std::string Message() const override;
  Error Unwrap() const override { return RetryErr; }
  std::string OnLaddr;
  Error RetryErr;
};
Error NewErrUDPGSODisabled(std::string onLaddr, Error retryErr);

}  // namespace hollin::neterror
