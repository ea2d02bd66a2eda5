#include "ipn/conffile/conffile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/net/io.h"

extern char** environ;

namespace hollin::conffile {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  const char* t = std::getenv("HOLLIN_TEST_TMP");
  fs::path dir = (t != nullptr ? fs::path(t) : fs::temp_directory_path()) /
                 ("conffile-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

std::string WriteFile(const std::string& name, const std::string& text) {
  fs::path p = TempDir() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string ErrText(const Result<Config>& r) { return r.ok() ? "ok" : r.err().Message(); }

TEST(Load, Files) {
  const std::string missing = (TempDir() / "missing.json").string();
  Result<Config> r = Load(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), ErrNoConfig()));
  EXPECT_EQ(r.err().Message(), "no config present: open " + missing + ": no such file or directory");

  const std::string loose = "{\n  // the node\n  \"version\": \"alpha0\",\n  \"Hostname\": \"h\", /* x */\n}\n";
  r = Load(WriteFile("loose.json", loose));
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r->Raw, loose);
  EXPECT_EQ(r->Std, "{\n             \n  \"version\": \"alpha0\",\n  \"Hostname\": \"h\"         \n}\n");
  EXPECT_EQ(r->Version, "alpha0");
  EXPECT_EQ(r->Parsed.Version, "alpha0");
  EXPECT_EQ(r->Parsed.Hostname, "h");

  r = Load(WriteFile("caps.json", R"({"Version": "alpha0", "ACCEPTDNS": false})"));
  ASSERT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(r->Parsed.AcceptDNS.String(), "false");
}

TEST(Load, Errors) {
  struct Case {
    const char* text;
    const char* err;  // after the path
  };
  const Case cases[] = {
      {R"({"version": "alpha1"})", R"(: unsupported "version" value "alpha1"; want "alpha0" for now)"},
      {R"({"Hostname": "h"})", R"(: no "version" field defined)"},
      {R"({"version": ""})", R"(: no "version" field defined)"},
      {R"([{"version": "alpha0"}])",
       ": json: cannot unmarshal array into value of type conffile.versionOnly"},
      {"{\n  \"version\": \"alpha0\"\n  \"b\": 2}",
       " LooseJSON/JSON: loosejson: line 3, column 3: invalid character '\"' after object value "
       "(expecting ',' or '}')"},
      {R"({"version": "alpha0", "Hostname": 1})",
       ": json: cannot unmarshal number 1 into field ConfigVAlpha.Hostname of type string"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string p = WriteFile("bad" + std::to_string(i++) + ".json", c.text);
    Result<Config> r = Load(p);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_FALSE(Is(r.err(), ErrNoConfig())) << c.text;
    EXPECT_EQ(r.err().Message(), "error parsing config file " + p + c.err) << c.text;
  }

  // The early end stays recognisable through the parser's wrap and the loader's.
  Result<Config> r = Parse("f.json", R"({"version": "alpha0")");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().Message(), "error parsing config file f.json LooseJSON/JSON: loosejson: line 1, "
                               "column 21: parsing object after value: unexpected EOF");
  EXPECT_TRUE(Is(r.err(), net::ErrUnexpectedEOF()));
}

// Strictness reaches every record of the file, through maps and optional records.
TEST(Load, UnknownKeys) {
  const char* const docs[] = {
      R"({"version":"alpha0","x":1})",
      R"({"version":"alpha0","AutoUpdate":{"Check":true,"x":1}})",
      R"({"version":"alpha0","AppConnector":{"x":1}})",
      R"({"version":"alpha0","ServeConfigTemp":{"TCP":{"443":{"HTTPS":true,"x":1}}}})",
      R"({"version":"alpha0","ServeConfigTemp":{"Web":{"h:443":{"Handlers":{"/":{"Text":"t","x":1}}}}}})",
      R"({"version":"alpha0","ServeConfigTemp":{"Services":{"svc:a":{"Web":{"h:80":{"x":1}}}}}})",
  };
  for (const char* doc : docs) {
    Result<Config> r = Parse("f.json", doc);
    EXPECT_EQ(ErrText(r), R"(error parsing config file f.json: json: unknown field "x")") << doc;
  }
  Result<Config> r = Parse(
      "f.json",
      R"({"version":"alpha0","ServeConfigTemp":{"Services":{"svc:a":{"Web":{"h:80":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}}}}}}})");
  ASSERT_TRUE(r.ok()) << ErrText(r);
  ASSERT_TRUE(r->Parsed.ServeConfigTemp.has_value());
  EXPECT_EQ(r->Parsed.ServeConfigTemp->Services.at("svc:a")->Web.at("h:80")->Handlers.at("/")->Proxy,
            "http://127.0.0.1:3000");
}

// The metadata stand-in: a Python HTTP server on loopback that reports the requests it saw.
class Stub {
 public:
  Stub(int tokenStatus, int dataStatus) {
    const char* src = std::getenv("HOLLIN_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/ipn/conffile/metadata_stub.py";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string ts = std::to_string(tokenStatus), ds = std::to_string(dataStatus);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), ts.data(), ds.data(),
                    nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    std::string first = Line();
    if (first.rfind("port ", 0) == 0) addr = "127.0.0.1:" + first.substr(5);
  }
  ~Stub() {
    (void)Requests();
    if (stdout_) fclose(stdout_);
  }

  // Stops the server and returns the request lines it printed.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
      for (std::string l; !(l = Line()).empty();) lines.push_back(l);
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return lines;
  }

  std::string addr;  // empty when the stub did not start

 private:
  std::string Line() {
    std::string l;
    for (int c; stdout_ && (c = fgetc(stdout_)) != EOF && c != '\n';) l.push_back(char(c));
    return l;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(Load, VMUserData) {
  struct Case {
    int tokenStatus, dataStatus;
    const char* result;  // "ok" or the error
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {200, 200, "ok",
       {"PUT /latest/api/token ttl=300 token=-", "GET /latest/user-data ttl=- token=tok123"}},
      {404, 200, "ok", {"PUT /latest/api/token ttl=300 token=-", "GET /latest/user-data ttl=- token="}},
      {404, 403,
       "no config present: failed to get VM user data: 403 Forbidden; also failed to get metadata "
       "token: failed to get metadata token: 404 Not Found",
       {"PUT /latest/api/token ttl=300 token=-", "GET /latest/user-data ttl=- token="}},
      {200, 500, "no config present: 500 Internal Server Error",
       {"PUT /latest/api/token ttl=300 token=-", "GET /latest/user-data ttl=- token=tok123"}},
  };
  for (const Case& c : cases) {
    Stub stub(c.tokenStatus, c.dataStatus);
    ASSERT_FALSE(stub.addr.empty()) << "the metadata stub did not start";
    Options opts;
    opts.metadataAddr = stub.addr;
    Result<Config> r = Load(kVMUserDataPath, opts);
    EXPECT_EQ(ErrText(r), c.result) << c.tokenStatus << " " << c.dataStatus;
    if (r.ok()) {
      EXPECT_EQ(r->Path, "vm:user-data");
      EXPECT_EQ(r->Parsed.Hostname, "vm");
    } else {
      EXPECT_TRUE(Is(r.err(), ErrNoConfig()));
    }
    EXPECT_EQ(stub.Requests(), c.requests) << c.tokenStatus << " " << c.dataStatus;
  }
}

TEST(Load, VMUserDataUnreachable) {
  // A port nothing listens on: bound, then closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Options opts;
  opts.metadataAddr = addr;
  Result<Config> r = Load(kVMUserDataPath, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.err(), ErrNoConfig()));
  EXPECT_EQ(r.err().Message(), "no config present: Get \"http://" + addr +
                                   "/latest/user-data\": dial tcp " + addr +
                                   ": connect: connection refused");

  // Without a configured service nothing is asked.
  opts.metadataAddr.clear();
  r = Load(kVMUserDataPath, opts);
  EXPECT_EQ(ErrText(r), "no config present: no instance metadata service is configured");
}

}  // namespace
}  // namespace hollin::conffile
