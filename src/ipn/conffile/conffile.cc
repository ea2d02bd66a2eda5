#include "ipn/conffile/conffile.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/context.h"
#include "base/fmt.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "base/net/io.h"
#include "loosejson/loosejson.h"
#include "base/strconv.h"

#ifndef HOLLIN_CLOUDENV_METADATA_ADDR
#define HOLLIN_CLOUDENV_METADATA_ADDR ""
#endif

namespace hollin::conffile {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoErr(errno, "open " + path);
  std::string out;
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = ErrnoErr(errno, "read " + path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Closes a response body on every return.
struct BodyCloser {
  http::BodyPtr body;
  ~BodyCloser() {
    if (body) (void)body->Close();
  }
};

Result<std::string> GetMetadataToken(const http::Client& c, const std::string& base) {
  Result<http::RequestPtr> req = http::NewRequest(Background(), "PUT", base + "/latest/api/token",
                                                  std::string());
  if (!req.ok()) return Errorf("failed to get metadata token: %w", req.err());
  (*req)->Header.Set("X-aws-ec2-metadata-token-ttl-seconds", "300");
  Result<http::ResponsePtr> res = c.Do(*req);
  if (!res.ok()) return Errorf("failed to get metadata token: %w", res.err());
  BodyCloser closer{(*res)->Body};
  if ((*res)->StatusCode != 200) return Errorf("failed to get metadata token: %v", (*res)->Status);
  Result<std::string> body = net::ReadAll(*(*res)->Body);
  if (!body.ok()) return Errorf("failed to read metadata token: %w", body.err());
  return std::string(TrimSpace(*body));
}

// The instance's user data. The token is only a hint: the data is asked for without one too, as
// services that do not require tokens answer that.
Result<std::string> ReadVMUserData(const std::string& metadataAddr) {
  if (metadataAddr.empty()) return NewError("no instance metadata service is configured");
  const http::Client client;
  const std::string base = "http://" + metadataAddr;
  Result<std::string> token = GetMetadataToken(client, base);

  Result<http::RequestPtr> req = http::NewRequest(Background(), "GET", base + "/latest/user-data");
  if (!req.ok()) return req.err();
  (*req)->Header.Set("X-aws-ec2-metadata-token", token.ok() ? *token : std::string());
  Result<http::ResponsePtr> res = client.Do(*req);
  if (!res.ok()) return res.err();
  BodyCloser closer{(*res)->Body};
  if ((*res)->StatusCode == 200) return net::ReadAll(*(*res)->Body);
  if (!token.ok()) {
    return Errorf("failed to get VM user data: %v; also failed to get metadata token: %v",
                  (*res)->Status, token.err());
  }
  return NewError((*res)->Status);
}

struct versionOnly {
  std::string Version;
  HOLLIN_RECORD(versionOnly, "conffile.versionOnly", HOLLIN_FIELD(Version, json::Key("version")))
};

}  // namespace

const Error& ErrNoConfig() {
  static const Error& err = *new Error(NewError("no config present"));
  return err;
}

std::string_view Options::DefaultMetadataAddr() { return HOLLIN_CLOUDENV_METADATA_ADDR; }

Result<Config> Load(std::string_view path, const Options& opts) {
  Result<std::string> raw = path == kVMUserDataPath ? ReadVMUserData(opts.metadataAddr)
                                                     : ReadFile(std::string(path));
  if (!raw.ok()) return Errorf("%w: %v", ErrNoConfig(), raw.err());
  return Parse(path, std::move(*raw));
}

Result<Config> Parse(std::string_view path, std::string raw) {
  Config c;
  c.Path = std::string(path);
  c.Raw = std::move(raw);
  if (Error err = loosejson::Standardize(c.Raw, c.Std)) {
    return Errorf("error parsing config file %s LooseJSON/JSON: %w", path, err);
  }
  versionOnly ver;
  if (Error err = json::Unmarshal(c.Std, ver)) {
    return Errorf("error parsing config file %s: %w", path, err);
  }
  if (ver.Version.empty()) {
    return Errorf("error parsing config file %s: no \"version\" field defined", path);
  }
  if (ver.Version != "alpha0") {
    return Errorf("error parsing config file %s: unsupported \"version\" value %q; want \"alpha0\" for now",
                  path, ver.Version);
  }
  c.Version = "alpha0";
  json::DecodeOptions strict;
  strict.strict = true;
  // The reader takes exactly one value and refuses anything but white space after it, so trailing
  // data is reported here too; after a successful Standardize there can be none.
  if (Error err = json::Unmarshal(c.Std, c.Parsed, strict)) {
    return Errorf("error parsing config file %s: %w", path, err);
  }
  return c;
}

}  // namespace hollin::conffile
