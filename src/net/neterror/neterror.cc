#include "net/neterror/neterror.h"

#include <cerrno>

#include "base/fmt.h"
#include "base/net/errors.h"
#include "base/net/io.h"

namespace hollin::neterror {

bool PacketWasTruncated(const Error&) { return false; }

bool TreatAsLostUDP(const Error& err) { return err && Is(err, ErrnoErr(EPERM)); }

bool ShouldDisableUDPGSO(const Error& err) {
  // Only an errno that came from a system call (it names its operation) counts.
  const ErrnoError* en = As<ErrnoError>(err);
  return en && en->code() == EIO && !en->op().empty();
}

bool IsClosedPipeError(const Error& err) {
  if (!err) return false;
  if (Is(err, ErrnoErr(EPIPE)) || Is(err, ErrnoErr(ENOTCONN)) || Is(err, net::ErrClosed())) return true;
  // The runtime has no sentinels for these two; they are known by their fixed texts.
  for (Error e = err; e; e = Unwrap(e)) {
    std::string m = e.Message();
    if (m == "file already closed" || m == "io: read/write on closed pipe") return true;
  }
  return false;
}

std::string ErrUDPGSODisabled::Message() const {
  return Sprintf("disabled UDP GSO on %s, NIC(s) may not support checksum offload", OnLaddr);
}

Error NewErrUDPGSODisabled(std::string onLaddr, Error retryErr) {
  return Error(std::make_shared<ErrUDPGSODisabled>(std::move(onLaddr), std::move(retryErr)));
}

}  // namespace hollin::neterror
