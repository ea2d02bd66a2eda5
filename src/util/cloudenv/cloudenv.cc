#include "util/cloudenv/cloudenv.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/context.h"
#include "base/crypto/random.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "base/net/sock.h"
#include "types/lazy/lazy.h"
#include "types/logger/stdlog/stdlog.h"
#include "base/strconv.h"

#ifndef HOLLIN_CLOUDENV_METADATA_ADDR
#define HOLLIN_CLOUDENV_METADATA_ADDR ""
#endif

namespace hollin::cloudenv {

namespace {

constexpr std::array<Cloud, 6> kKnown = {Cloud(), AWS, GCP, Azure, DigitalOcean, Hetzner};

int IndexOf(Cloud c) {
  for (size_t i = 0; i < kKnown.size(); i++) {
    if (kKnown[i] == c) return int(i);
  }
  return 0;
}

// A firmware file's text, trimmed; empty when it cannot be read.
std::string ReadFirmware(const std::string& dir, const char* name) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > 4096) break;  // firmware strings are short
  }
  ::close(fd);
  return std::string(TrimSpace(out));
}

struct azCompute {
  std::string azEnvironment;
  HOLLIN_RECORD(azCompute, "cloudenv.azCompute", HOLLIN_FIELD(azEnvironment))
};

// The probe's own client: direct connections (no proxy), no keep-alive, a connect time-out.
http::Client ProbeClient(Duration connectTimeout) {
  auto t = std::make_shared<http::Transport>();
  t->Proxy = nullptr;
  t->DisableKeepAlives = true;
  t->DialContext = [connectTimeout](const Context& ctx, std::string_view network,
                                    std::string_view addr) {
    net::Dialer d;
    d.Timeout = connectTimeout;
    return d.DialContext(ctx, network, addr);
  };
  http::Client c;
  c.Transport = t;
  return c;
}

Cloud ProbeMetadata(const Environment& env) {
  // One deadline for the whole probe, both requests included.
  auto [ctx, cancel] = WithTimeout(Background(), env.probeTimeout);
  struct Cancel {
    CancelFunc& c;
    ~Cancel() { c(); }
  } cancelAtEnd{cancel};
  const http::Client client = ProbeClient(env.probeTimeout);
  const std::string base = "http://" + env.metadataAddr;

  Result<http::RequestPtr> req = http::NewRequest(ctx, "PUT", base + "/latest/api/token", std::string());
  if (!req.ok()) {
    stdlog::Printf("cloudenv: [unexpected] error creating request: %v", req.err());
    return Cloud();
  }
  (*req)->Header.Set("X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "5");
  Result<http::ResponsePtr> res = client.Do(*req);
  if (!res.ok()) return Cloud();
  (void)(*res)->Body->Close();
  const http::Header& h = (*res)->Header;
  if (h.Get("Metadata-Flavor") == "Google") return GCP;
  const std::string server = h.Get("Server");
  if (server == "EC2ws") return AWS;
  if (server.rfind("Microsoft", 0) != 0) return Cloud();

  req = http::NewRequest(ctx, "GET", base + "/metadata/instance/compute?api-version=2021-02-01");
  if (!req.ok()) return Cloud();
  (*req)->Header.Set("Metadata", "true");
  res = client.Do(*req);
  if (!res.ok()) return Cloud();
  struct Closer {
    http::BodyPtr body;
    ~Closer() { (void)body->Close(); }
  } closer{(*res)->Body};
  Result<std::string> body = net::ReadAll(*(*res)->Body);
  if (!body.ok()) return Cloud();
  azCompute doc;
  if (json::Unmarshal(*body, doc)) return Cloud();
  return doc.azEnvironment.rfind("Azure", 0) == 0 ? Azure : Cloud();
}

}  // namespace

std::string Cloud::ResolverIP() const {
  static lazy::SyncValue<std::string> digitalOcean, hetzner;
  if (*this == AWS) return "169.254.169.253";
  if (*this == GCP) return "169.254.169.254";
  if (*this == Azure) return "168.63.129.16";
  if (*this == DigitalOcean) {
    return digitalOcean.Get([] {
      return std::string(crypto::RandomUniform(2) == 0 ? "67.207.67.2" : "67.207.67.3");
    });
  }
  if (*this == Hetzner) {
    return hetzner.Get([] {
      return std::string(crypto::RandomUniform(2) == 0 ? "185.12.64.1" : "185.12.64.2");
    });
  }
  return {};
}

bool Cloud::HasInternalTLD() const { return *this == AWS || *this == GCP; }

Environment DefaultEnvironment() {
  Environment env;
  env.metadataAddr = HOLLIN_CLOUDENV_METADATA_ADDR;
  return env;
}

Cloud Detect(const Environment& env) {
  const std::string bios = ReadFirmware(env.dmiDir, "bios_vendor");
  if (bios == "Amazon EC2" || (bios.size() >= 7 && bios.compare(bios.size() - 7, 7, ".amazon") == 0)) {
    return AWS;
  }
  const std::string sys = ReadFirmware(env.dmiDir, "sys_vendor");
  if (sys == "DigitalOcean") return DigitalOcean;
  if (sys == "Hetzner") return Hetzner;
  const std::string product = ReadFirmware(env.dmiDir, "product_name");
  if (product == "Google Compute Engine") return GCP;
  if (product != "Virtual Machine" && bios != "Microsoft Corporation" && product != "Google") {
    return Cloud();
  }
  if (env.metadataAddr.empty()) return Cloud();
  return ProbeMetadata(env);
}

Cloud Detector::Get() {
  int i = cached_.Load();
  if (i >= 0) return kKnown[size_t(i)];
  Cloud c = Detect(env_);
  cached_.Store(IndexOf(c));
  return c;
}

Cloud Get() {
  static Detector* const d = new Detector(DefaultEnvironment());
  return d->Get();
}

}  // namespace hollin::cloudenv
