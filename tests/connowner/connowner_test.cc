#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/net/sock.h"
#include "connowner/connowner.h"
#include "safesocket/safesocket.h"

namespace hollin::connowner {
namespace {

TEST(Creds, ForkedChildsPidAndUid) {
  std::string path = ::testing::TempDir() + "connowner-" + std::to_string(::getpid());
  ::unlink(path.c_str());
  auto ln = safesocket::ListenUnix(path);
  ASSERT_TRUE(ln.ok());
  int sync[2];
  ASSERT_EQ(::pipe(sync), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto c = safesocket::DialUnix(Background(), path);
    char b = c.ok() ? 1 : 0;
    (void)::write(sync[1], &b, 1);
    (void)::read(sync[0], &b, 1);  // held open until the parent has looked
    ::_exit(0);
  }
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c.ok());
  auto creds = Get(**c);
  ASSERT_TRUE(creds.ok()) << creds.err().Message();
  EXPECT_EQ(creds->pid, pid);
  EXPECT_EQ(creds->uid, std::to_string(::getuid()));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  (void)(*c)->Close();
  (void)(*ln)->Close();
  ::unlink(path.c_str());
  ::close(sync[0]);
  ::close(sync[1]);
}

TEST(Creds, TCPIsUnsupported) {
  auto ln = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::thread t([&] { (void)net::Dial("tcp", (*ln)->Addr()->String()); });
  auto c = (*ln)->Accept();
  t.join();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Get(**c).err().Message(), "unsupported connection type");
}

}  // namespace
}  // namespace hollin::connowner
