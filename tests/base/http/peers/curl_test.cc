// The HTTP server against curl and against raw sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/server.h"
#include "base/net/sock.h"
#include "base/sync.h"
#include "peers.h"

namespace hollin::http {
namespace {

using namespace peers;

// Each test gets its own server, run by thread_ on a loopback port. Handler code runs outside the
// test's thread, so what it learns reaches the test through atomics or under mu_.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("curl")) GTEST_SKIP() << "no curl";
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    ln_ = *ln;
    // Listening on port 0 lets the kernel pick a free port, so the real number has to be read back
    // before a URL can be built.
    base_ = "http://127.0.0.1:" + std::to_string(ln_->AddrPort().Port());
    // The hook and the handler are set before the thread calls Serve, so no connection can arrive
    // without them. New is counted as the number of connections opened.
    server_.ConnStateHook = [this](const net::ConnPtr&, ConnState s) {
      if (s == ConnState::New) conns_++;
    };
    server_.Handler = HandlerFunc([this](ResponseWriter& w, Request& r) { Handle(w, r); });
    thread_ = std::thread([this] { (void)server_.Serve(ln_); });
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed an ASSERT, and then there is no thread to
    // join. Close has to come before join, because Serve runs until the server is closed.
    if (thread_.joinable()) {
      (void)server_.Close();
      thread_.join();
    }
  }
  void Handle(ResponseWriter& w, Request& r) {
    std::string p = r.URL.Path;
    if (p == "/count") {
      // Reads the body and reports its size and framing.
      int64_t n = 0;
      uint8_t buf[65536];
      for (;;) {
        auto got = r.Body->Read(buf);
        if (!got.ok()) {
          // EOF is the normal end of a body and leads to the report below. Any other error is
          // counted and its text stored before ctxCancelled_ moves, so a test that has seen
          // ctxCancelled_ rise finds the other two already updated.
          if (got.err() != net::ErrEOF()) {
            bodyErrors_++;
            {
              MutexLock l(mu_);
              lastBodyErr_ = got.err().Message();
            }
            // A body cut short also has to cancel the request's context. The handler waits up to 5
            // s for that and counts it only if it happened in time; other read errors return at
            // once.
            if (got.err() == net::ErrUnexpectedEOF() && r.Context().Done().WaitFor(5s)) ctxCancelled_++;
            return;
          }
          break;
        }
        n += int64_t(*got);
      }
      (void)net::WriteString(w, "len=" + std::to_string(n) + " cl=" + std::to_string(r.ContentLength) +
                                    " proto=" + r.Proto);
      return;
    }
    if (p == "/big") {
      // 16 MiB streamed in pieces (chunked on the wire).
      std::string piece(1 << 20, 'z');
      // 16 writes of 1,048,576 bytes make 16,777,216. The handler sets no Content-Length, and it
      // stops at the first failed write.
      for (int i = 0; i < 16; i++) {
        if (!w.Write(AsBytes(piece)).ok()) return;
      }
      return;
    }
    (void)net::WriteString(w, "path=" + p);
  }
  // -sS hides the progress meter but keeps error messages. Shell merges stderr into the output, so
  // a meter would spoil the exact comparisons in the tests. A nonzero exit is recorded as a
  // failure, yet the output is still returned.
  std::string Curl(const std::string& args) {
    std::string out;
    int rc = Shell("curl -sS --max-time 60 " + args, &out);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  std::string RawExchange(const std::string& bytes) {
    auto c = net::Dial("tcp", ln_->Addr()->String());
    EXPECT_TRUE(c.ok());
    (void)net::WriteString(**c, bytes);
    EXPECT_FALSE((*c)->SetReadDeadline(Now().Add(10s)));
    auto all = net::ReadAll(**c);
    return all.ok() ? *all : "<" + all.err().Message() + ">";
  }

  std::shared_ptr<net::TCPListener> ln_;
  std::string base_;
  Server server_;
  std::thread thread_;
  std::atomic<int> conns_{0}, bodyErrors_{0}, ctxCancelled_{0};
  // Written by handlers of later connections while the test reads it: nothing the race detector
  // sees orders the two but this lock.
  Mutex mu_;
  std::string lastBodyErr_ HOLLIN_GUARDED_BY(mu_);
  std::string LastBodyErr() {
    MutexLock l(mu_);
    return lastBodyErr_;
  }
};

TEST_F(CurlTest, KeepAliveAcrossRequests) {
  std::string out = Curl(base_ + "/one " + base_ + "/two " + base_ + "/three");
  EXPECT_EQ(out, "path=/onepath=/twopath=/three");
  // Three URLs in one curl process should share one connection. This is checked before the next
  // call, since that is a new process with a connection of its own.
  EXPECT_EQ(conns_.load(), 1);
  // -0 makes curl speak HTTP/1.0.
  EXPECT_EQ(Curl("-0 " + base_ + "/old"), "path=/old");
}

TEST_F(CurlTest, ChunkedAndLargeBodies) {
  TempDir dir;
  std::string data(20 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i % 251);
  dir.Write("up", data);
  // curl knows the file's size and sends it as Content-Length, so both numbers are 20 << 20 =
  // 20971520.
  EXPECT_EQ(Curl("--data-binary @" + dir.File("up") + " " + base_ + "/count"),
            "len=" + std::to_string(data.size()) + " cl=" + std::to_string(data.size()) + " proto=HTTP/1.1");
  // With this header curl sends chunks and no length: ContentLength is then -1, while the bytes
  // counted by the handler stay 20971520 because the chunk framing is not part of the body.
  EXPECT_EQ(Curl("-H 'Transfer-Encoding: chunked' --data-binary @" + dir.File("up") + " " + base_ + "/count"),
            "len=" + std::to_string(data.size()) + " cl=-1 proto=HTTP/1.1");
  // curl asks for "100 Continue" before large bodies.
  std::string verbose;
  // -v prints the protocol lines to stderr, which Shell folds into verbose; the body goes to
  // /dev/null.
  Shell("curl -sS -v --max-time 60 --data-binary @" + dir.File("up") + " " + base_ + "/count -o /dev/null", &verbose);
  EXPECT_NE(verbose.find("HTTP/1.1 100 Continue"), std::string::npos);
  // A streamed download of 16 MiB.
  Curl("-o " + dir.File("down") + " " + base_ + "/big");
  std::string down = dir.Read("down");
  EXPECT_EQ(down.size(), size_t(16 << 20));
  EXPECT_EQ(down.find_first_not_of('z'), std::string::npos);
  std::string head;
  // -D - writes the response headers to stdout while the body is thrown away, so head stays small.
  Shell("curl -sS -D - -o /dev/null " + base_ + "/big", &head);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
}

TEST_F(CurlTest, ClientGoingAwayMidRequest) {
  {
    auto c = net::Dial("tcp", ln_->Addr()->String());
    ASSERT_TRUE(c.ok());
    // An Error tests true when it holds a failure, so ASSERT_FALSE passes on success. The head
    // promises 1000000 bytes and 16 follow, which leaves the handler waiting in Read.
    ASSERT_FALSE(net::WriteString(**c, "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nonly a few bytes"));
    // Gives the server time to reach the handler before the connection goes away.
    Sleep(50ms);
    (void)(*c)->Close();
  }
  // Polls for at most 500 × 10 ms = 5 s, then lets the checks below report what is missing.
  for (int i = 0; i < 500 && ctxCancelled_.load() == 0; i++) Sleep(10ms);
  EXPECT_EQ(bodyErrors_.load(), 1);
  EXPECT_EQ(LastBodyErr(), "unexpected EOF");
  EXPECT_EQ(ctxCancelled_.load(), 1);
  // curl itself giving up half way through a slow upload.
  TempDir dir;
  dir.Write("up", std::string(8 << 20, 'u'));
  std::string out;
  // 8 MiB at 200k a second would take about 40 s, so the 1 s limit always cuts it off. The empty
  // Expect header makes curl send the body without waiting for a 100 Continue. Shell is called
  // directly because Curl() expects exit status 0.
  EXPECT_NE(Shell("curl -sS --limit-rate 200k --max-time 1 -H 'Expect:' --data-binary @" + dir.File("up") + " " +
                      base_ + "/count",
                  &out),
            0);
  for (int i = 0; i < 500 && ctxCancelled_.load() < 2; i++) Sleep(10ms);
  // The counters run on from the first half of the test, hence 2.
  EXPECT_EQ(bodyErrors_.load(), 2);
  EXPECT_EQ(ctxCancelled_.load(), 2);
  // Others are served as before.
  EXPECT_EQ(Curl(base_ + "/after"), "path=/after");
}

TEST_F(CurlTest, BadInputEndsOnlyThatConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // prefix of the answer
  };
  // In "truncated chunk" the size 10 is hexadecimal: 16 bytes are announced and 5 are sent. An
  // empty want means that no particular answer is required.
  std::vector<Case> cases = {
      {"malformed head", "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized header", "GET /x HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1100000, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"truncated chunk", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", ""},
      {"bad chunk size", "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = net::Dial("tcp", ln_->Addr()->String());
    ASSERT_TRUE(conn.ok());
    // Writing has its own thread because the server may answer before it has taken all of a 1.1 MB
    // header. CloseWrite ends just the sending side, so the server sees the input stop while the
    // answer can still be read.
    std::thread w([&] { (void)net::WriteString(**conn, c.bytes); EXPECT_FALSE((*conn)->CloseWrite()); });
    EXPECT_FALSE((*conn)->SetReadDeadline(Now().Add(10s)));
    auto got = net::ReadAll(**conn);
    w.join();
    std::string s = got.ok() ? *got : "";
    if (!c.want.empty()) {
      // rfind with position 0 can match only at the start, so 0 means "starts with want".
      EXPECT_EQ(s.rfind(c.want, 0), 0u) << s.substr(0, 100);
    } else {
      // The handler saw a broken body; the answer, if any, closes the connection.
      EXPECT_EQ(s.find("len="), std::string::npos) << s;
    }
  }
  EXPECT_EQ(Curl(base_ + "/still"), "path=/still");
}

}  // namespace
}  // namespace hollin::http
