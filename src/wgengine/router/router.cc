#include "wgengine/router/router.h"

namespace hollin::router {

bool Equal(const Config* a, const Config* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

std::unique_ptr<Config> Clone(const Config* c) {
  if (c == nullptr) return nullptr;
  return std::make_unique<Config>(*c);
}

namespace {

class fakeRouter final : public Router {
 public:
  explicit fakeRouter(Logf logf) : logf_(std::move(logf)) {}
  Error Up() override {
    logf_("[v1] warning: fakeRouter.Up: not implemented.");
    return {};
  }
  Error Set(const Config*) override {
    logf_("[v1] warning: fakeRouter.Set: not implemented.");
    return {};
  }
  Error Close() override {
    logf_("[v1] warning: fakeRouter.Close: not implemented.");
    return {};
  }

 private:
  Logf logf_;
};

}  // namespace

std::shared_ptr<Router> NewFake(Logf logf) { return std::make_shared<fakeRouter>(std::move(logf)); }

}  // namespace hollin::router
