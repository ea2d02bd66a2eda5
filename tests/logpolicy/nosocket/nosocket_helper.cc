// Builds the log pipeline (configuration file, buffer files, NewLogvellTransport, NewLogger),
// writes a burst and exits 0 once the upload task has emptied both buffer files; 2 if it did not
// within 20 s.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "envknob/envknob.h"
#include "logpolicy/logpolicy.h"
#include "logvell/filch/filch.h"
#include "logvell/logvell.h"

using namespace hollin;

namespace {
int64_t Size(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  envknob::Init();
  logvell::Init();
  std::string dir = argv[1];
  std::string confPath = dir + "/corvaned.log.conf";
  auto cfg = logpolicy::ConfigFromFile(confPath);
  if (!cfg.ok()) {
    cfg = logpolicy::NewConfig("node.log.example");
    if (Error err = cfg->Save(confPath)) return 3;
  }
  if (cfg->Validate("node.log.example")) return 4;
  auto f = filch::Filch::New(dir + "/corvaned");
  if (!f.ok()) return 5;
  std::shared_ptr<filch::Filch> fp(std::move(*f));
  auto c = std::make_shared<http::Client>();
  c->Transport = logpolicy::NewLogvellTransport("log.invalid", nullptr, nullptr, Logf());
  auto lg = logvell::NewLogger({.Collection = cfg->Collection, .PrivateID = cfg->PrivateID,
                                .BaseURL = "https://log.invalid", .HTTPC = c, .Stderr = logvell::DiscardWriter(),
                                .Buffer = logvell::FilchBuffer(fp), .CompressLogs = true});
  for (int i = 0; i < 2000; i++) lg->Logf("[v1] burst line %d of the no-socket check", i);
  std::string f1 = dir + "/corvaned.log1.txt", f2 = dir + "/corvaned.log2.txt";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(Size(f1) == 0 && Size(f2) == 0 && lg->HTTPDoCalls() > 0)) {
    if (std::chrono::steady_clock::now() > deadline) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("drained after %d uploads\n", lg->HTTPDoCalls());
  std::fflush(stdout);
  // Without the closing record a shutdown would leave behind.
  std::_Exit(0);
}
