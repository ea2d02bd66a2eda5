#include "appc/appcfeature/appcfeature.h"

#include "appc/appc.h"
#include "base/sync.h"
#include "feature/feature.h"

namespace hollin::appcfeature {
namespace {

class connector final : public ipnlocal::AppConnector {
 public:
  explicit connector(std::shared_ptr<appc::AppConnector> c) : c_(std::move(c)) {}
  void UpdateDomainsAndRoutes(std::vector<std::string> domains, std::vector<netip::Prefix> routes) override {
    c_->UpdateDomainsAndRoutes(std::move(domains), std::move(routes));
  }
  std::map<std::string, std::vector<netip::Addr>> DomainRoutes() override { return c_->DomainRoutes(); }
  Error ObserveDNSResponse(std::span<const uint8_t> res) override { return c_->ObserveDNSResponse(res); }
  Error ClearRoutes() override { return c_->ClearRoutes(); }
  bool ShouldStoreRoutes() override { return c_->ShouldStoreRoutes(); }
  void Close() override { c_->Close(); }

 private:
  const std::shared_ptr<appc::AppConnector> c_;
};

}  // namespace

std::shared_ptr<ipnlocal::AppConnector> NewConnector(ipnlocal::AppConnectorConfig c) {
  appc::Options o;
  o.logf = std::move(c.logf);
  o.eventBus = std::move(c.bus);
  o.routeInfo = std::move(c.routeInfo);
  o.hasStoredRoutes = c.storeRoutes;
  return std::make_shared<connector>(appc::AppConnector::New(std::move(o)));
}

void Init() {
  static Once once;
  once.Do([] {
    if (feature::Register("appconnectors")) ipnlocal::SetAppConnectorFactory(NewConnector);
  });
}

}  // namespace hollin::appcfeature
