#include "net/neterror/neterror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fmt.h"
#include "base/net/errors.h"
#include "net/sockstats/sockstats.h"

namespace hollin::neterror {
namespace {

TEST(NetError, Classifiers) {
  Error none;
  EXPECT_FALSE(TreatAsLostUDP(none));
  EXPECT_TRUE(TreatAsLostUDP(Errorf("sendto: %w", ErrnoErr(EPERM, "sendto"))));
  EXPECT_FALSE(TreatAsLostUDP(ErrnoErr(EACCES, "sendto")));
  EXPECT_FALSE(ShouldDisableUDPGSO(ErrnoErr(EIO)));
  EXPECT_TRUE(ShouldDisableUDPGSO(Errorf("write: %w", ErrnoErr(EIO, "sendmsg"))));
  EXPECT_FALSE(ShouldDisableUDPGSO(ErrnoErr(EPERM, "sendmsg")));
  EXPECT_TRUE(IsClosedPipeError(Errorf("x: %w", NewError("file already closed"))));
  EXPECT_TRUE(IsClosedPipeError(ErrnoErr(EPIPE, "write")));
  EXPECT_TRUE(IsClosedPipeError(net::ErrClosed()));
  EXPECT_FALSE(IsClosedPipeError(ErrnoErr(ECONNRESET, "read")));
  EXPECT_FALSE(PacketWasTruncated(ErrnoErr(EMSGSIZE, "recvmsg")));
}

TEST(NetError, GSODisabled) {
  Error retry = NewError("retry failed");
  Error e = NewErrUDPGSODisabled("10.0.0.1:1234", retry);
  EXPECT_EQ(e.Message(), "disabled UDP GSO on 10.0.0.1:1234, NIC(s) may not support checksum offload");
  EXPECT_TRUE(Is(e, retry));
  EXPECT_FALSE(Unwrap(NewErrUDPGSODisabled("x", {})));
}

TEST(SockStats, LabelNames) {
  EXPECT_EQ(sockstats::String(sockstats::Label::DNSForwarderTCP), "DNSForwarderTCP");
  EXPECT_EQ(sockstats::String(sockstats::Label::ControlClientAuto), "ControlClientAuto");
  EXPECT_EQ(sockstats::String(static_cast<sockstats::Label>(13)), "Label(13)");
}

}  // namespace
}  // namespace hollin::neterror
