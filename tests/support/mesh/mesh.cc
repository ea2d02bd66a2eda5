#include "support/mesh/mesh.h"

namespace hollin::testsupport {

struct Mesh::State {};

Mesh::Mesh() : s_(std::make_unique<State>()) {}
Mesh::~Mesh() { Close(); }

std::unique_ptr<Mesh> Mesh::Start(Options, std::string* err) {
  if (err != nullptr) *err = "mesh: not built yet";
  return nullptr;
}

std::string Mesh::Command(const std::string&, std::chrono::milliseconds) { return {}; }
std::string Mesh::StartConfig() const { return {}; }
std::string Mesh::Dir() const { return {}; }
std::string Mesh::BName() const { return "node-b.hollin.test"; }
std::string Mesh::BIPv4() const { return {}; }
std::string Mesh::BIPv6() const { return {}; }
std::string Mesh::FilePath() const { return {}; }
std::string Mesh::ALog() const { return {}; }
std::string Mesh::BLog() const { return {}; }
std::vector<std::string> Mesh::PendingAuthURLs() const { return {}; }
int Mesh::LivePolls() const { return 0; }
int Mesh::RelayConnections() const { return 0; }
std::string Mesh::Diagnostics() const { return {}; }
void Mesh::Close() {}

}  // namespace hollin::testsupport
