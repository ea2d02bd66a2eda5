/*
 * Drives a cancellable reader over one end of a Unix datagram socket pair, with the other end as
 * the data source. A read either returns what was written or, once cancelled, fails with the
 * closed error; a table then pins down which errors call for another try.
 */
#include "wireguard/rwcancel/rwcancel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fmt.h"

namespace hollin::rwcancel {
namespace {

struct Pair {
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fd), 0); }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  int fd[2];
};

TEST(RWCancel, ReadsWhatArrives) {
  Pair p;
  auto rw = RWCancel::New(p.fd[0]);
  ASSERT_TRUE(rw.ok());
  std::thread t([&] { ASSERT_EQ(write(p.fd[1], "hello", 5), 5); });
  uint8_t buf[16];
  Result<size_t> n = (*rw)->Read(buf);
  t.join();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_TRUE((*rw)->Write(std::span<const uint8_t>(buf, 2)).ok());
}

TEST(RWCancel, CancelEndsABlockedReadAndEveryLaterWait) {
  Pair p;
  auto rw = RWCancel::New(p.fd[0]);
  ASSERT_TRUE(rw.ok());
  Result<size_t> got = size_t(0);
  std::thread t([&] {
    uint8_t buf[16];
    got = (*rw)->Read(buf);
  });
  (*rw)->Cancel();
  // Cancel may run before or after the thread starts to wait, and both orders must give the closed
  // error; joining first lets got be read without a race.
  t.join();
  EXPECT_TRUE(Is(got.err(), ErrClosed()));
  EXPECT_FALSE((*rw)->ReadyRead());
  uint8_t buf[4];
  EXPECT_TRUE(Is((*rw)->Read(buf).err(), ErrClosed()));
}

TEST(RWCancel, RetryAfterErrorTable) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {ErrnoErr(EAGAIN), true},
      {ErrnoErr(EINTR), true},
      {Errorf("wrapped: %w", ErrnoErr(EINTR)), true},
      {ErrnoErr(EBADF), false},
      {NewError("other"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterError(c.err), c.want) << c.err.Message();
}

}  // namespace
}  // namespace hollin::rwcancel
