// Runs tests/support/dohserver/doh_h2.py with a fresh self-signed certificate for one test.
#pragma once

#include <string>
#include <vector>

#include "support/dnsupstream/dnsupstream.h"

namespace hollin::testsupport {

// Creates a certificate and key with the openssl command, then runs the DoH script on them as a
// child process. The table, certificate and key live in temporary files that last as long as the
// object. If openssl fails, no child is started and ok() is false, so tests check it before using
// the port.
class DoHServer {
 public:
  // The certificate names host (and 127.0.0.1).
  DoHServer(const std::string& tableJSON, std::string mode = "answer", std::string host = "doh.test",
            std::string listen = "127.0.0.1")
      : table_(tableJSON, ".json"), cert_("", ".pem"), key_("", ".key") {
    // openssl writes over the two empty files made above; -nodes leaves the key unencrypted, so no
    // passphrase is needed to load it.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
                      host + " -addext subjectAltName=DNS:" + host + ",IP:127.0.0.1 -keyout " + key_.path() +
                      " -out " + cert_.path() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    proc_ = std::make_unique<ChildScript>(
        "tests/support/dohserver/doh_h2.py",
        std::vector<std::string>{"--table", table_.path(), "--cert", cert_.path(), "--key", key_.path(), "--mode", mode,
                                 "--host", listen});
  }
  bool ok() const { return proc_ && proc_->ok(); }
  int port() const { return proc_ ? proc_->port() : 0; }
  std::vector<std::string> lines() { return proc_ ? proc_->lines() : std::vector<std::string>{}; }
  std::string certPEM() const {
    FILE* f = std::fopen(cert_.path().c_str(), "r");
    std::string s;
    for (int c; f && (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
    if (f) std::fclose(f);
    return s;
  }

 private:
  TempFile table_, cert_, key_;
  // Declared after the files so that it is destroyed first: the child is gone before they are
  // unlinked.
  std::unique_ptr<ChildScript> proc_;
};

}  // namespace hollin::testsupport
