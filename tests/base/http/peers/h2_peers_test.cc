// HTTP/2 with prior knowledge against nghttp2's own tools, both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/sock.h"
#include "peers.h"

namespace hollin::http {
namespace {

using namespace peers;

TEST(H2Peers, OurClientAgainstNghttpd) {
  if (!Have("nghttpd")) GTEST_SKIP() << "no nghttpd";
  TempDir dir;
  std::string big(6 << 20, '\0');
  // 7 and 253 share no factor, so the pattern repeats every 253 bytes, which does not line up with
  // power-of-two blocks: lost or swapped pieces would show in the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 % 253);
  dir.Write("big.bin", big);
  dir.Write("small.txt", "small file\n");
  uint16_t port = FreePort();
  Process server("nghttpd --no-tls -d " + dir.path() + " " + std::to_string(port), dir.File("nghttpd.log"));
  // The process is started without waiting for it to be ready, so requests must hold off until the
  // port accepts; if it never does, the log tells why.
  ASSERT_TRUE(WaitListening(port)) << server.Log();
  std::string addr = "127.0.0.1:" + std::to_string(port);

  // The way the control client is set up: https URLs, a "TLS" dial that gives a plain
  // connection, HTTP/2 only, one connection.
  auto t = std::make_shared<Transport>();
  std::atomic<int> dials{0};
  // The address asked for is ignored and every dial goes to nghttpd, so control.test never has to
  // resolve. dials counts how many connections were really opened.
  t->DialTLSContext = [&](const Context& ctx, std::string_view network, std::string_view) {
    dials++;
    return net::Dialer{}.DialContext(ctx, network, addr);
  };
  t->Protocols.HTTP1 = false;
  t->Protocols.UnencryptedHTTP2 = true;
  // With one connection allowed, the six parallel requests have to share it as streams; the check
  // on dials below depends on this.
  t->MaxConnsPerHost = 1;
  Client c;
  c.Transport = t;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; i++) {
    // i is copied because the loop changes it; the rest may be captured by reference since all
    // threads are joined before those locals go away. Odd i fetches big.bin and even i small.txt,
    // three of each.
    ts.emplace_back([&, i] {
      auto r = c.Get(i % 2 ? "https://control.test/big.bin" : "https://control.test/small.txt");
      if (!r.ok()) {
        ADD_FAILURE() << r.err().Message();
        return;
      }
      EXPECT_EQ((*r)->ProtoMajor, 2);
      auto body = net::ReadAll(*(*r)->Body);
      (void)(*r)->Body->Close();
      if (body.ok() && *body == (i % 2 ? big : "small file\n")) ok++;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(dials.load(), 1);
  // A 404 is still an answer, so the Result is ok and the status tells the outcome.
  auto missing = c.Get("https://control.test/none");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ((*missing)->StatusCode, 404);
  (void)(*missing)->Body->Close();

  // Plain http URLs with prior knowledge.
  auto t2 = std::make_shared<Transport>();
  // No dial hook is needed here, as the URL itself carries the loopback address.
  t2->Protocols.HTTP1 = false;
  t2->Protocols.UnencryptedHTTP2 = true;
  Client c2;
  c2.Transport = t2;
  auto r = c2.Get("http://" + addr + "/small.txt");
  ASSERT_TRUE(r.ok()) << r.err().Message();
  EXPECT_EQ(*net::ReadAll(*(*r)->Body), "small file\n");
  (void)(*r)->Body->Close();
}

TEST(H2Peers, NghttpAgainstOurServer) {
  if (!Have("nghttp")) GTEST_SKIP() << "no nghttp";
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  Server s;
  s.Protocols.UnencryptedHTTP2 = true;
  s.Handler = HandlerFunc([](ResponseWriter& w, Request& r) {
    // A GET has an empty body that can still be read, which gives body=0 in the lines checked
    // below.
    auto body = net::ReadAll(*r.Body);
    w.Header().Set("X-Proto", r.Proto);
    w.Header().Set("X-Seen", r.Header.Get("X-Test"));
    (void)net::WriteString(w, r.Method + " " + r.URL.RequestURI() + " body=" + std::to_string(body->size()) + "\n");
  });
  std::thread th([&] { (void)s.Serve(ln); });
  TempDir dir;
  dir.Write("up", std::string(3 << 20, 'u'));
  std::string base = "http://" + ln->Addr()->String();
  std::string out;
  // Shell waits for the command to end, so timeout keeps a stuck exchange from hanging the test.
  ASSERT_EQ(Shell("timeout 30 nghttp -H 'x-test: 1' " + base + "/hello?a=b", &out), 0) << out;
  EXPECT_EQ(out, "GET /hello?a=b body=0\n");
  ASSERT_EQ(Shell("timeout 30 nghttp -d " + dir.File("up") + " " + base + "/upload", &out), 0) << out;
  // 3 << 20 = 3145728.
  EXPECT_EQ(out, "POST /upload body=3145728\n");
  // -v prints the headers as they travel. HTTP/2 field names are lower case, so X-Proto has to be
  // looked for as x-proto.
  ASSERT_EQ(Shell("timeout 30 nghttp -v " + base + "/v", &out), 0) << out;
  EXPECT_NE(out.find(":status: 200"), std::string::npos) << out;
  EXPECT_NE(out.find("x-proto: HTTP/2.0"), std::string::npos) << out;
  // Several streams on one connection.
  ASSERT_EQ(Shell("timeout 30 nghttp " + base + "/1 " + base + "/2 " + base + "/3", &out), 0) << out;
  // Answers on parallel streams may be printed in any order, so each line is searched for instead
  // of comparing the whole output.
  EXPECT_NE(out.find("GET /1 body=0\n"), std::string::npos);
  EXPECT_NE(out.find("GET /3 body=0\n"), std::string::npos);
  (void)s.Close();
  // Serve returns once the server is closed; joining before that would block.
  th.join();
}

}  // namespace
}  // namespace hollin::http
