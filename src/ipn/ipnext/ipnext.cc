#include "ipn/ipnext/ipnext.h"

namespace hollin::ipnext {

namespace {

// Written only during load-time initialisation; read without locks afterwards.
struct Registry {
  std::map<std::string, size_t, std::less<>> byName;
  std::vector<Definition> order;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

const Error& ErrExtensionSkipped() {
  static const Error& e = *new Error(NewError("skipping extension"));
  return e;
}

void RegisterExtension(std::string name, NewExtensionFn newFn) {
  if (feature::Disabled(name)) return;
  if (!newFn) Fatal(Sprintf("ipnext: newExt is nil: %q", name));
  Registry& r = registry();
  if (r.byName.count(name)) Fatal(Sprintf("ipnext: duplicate extension name %q", name));
  r.byName.emplace(name, r.order.size());
  r.order.emplace_back(std::move(name), std::move(newFn));
}

void Extensions(const std::function<bool(const Definition&)>& yield) {
  for (const Definition& d : registry().order) {
    if (!yield(d)) return;
  }
}

Result<std::shared_ptr<Extension>> Definition::MakeExtension(Logf logf, SafeBackend& sb) const {
  Result<std::shared_ptr<Extension>> ext = newFn_(std::move(logf), sb);
  if (!ext.ok()) return ext.err();
  if (!*ext) return Errorf("extension %q: constructor returned no extension", name_);
  if (std::string actual = (*ext)->Name(); actual != name_) {
    return Errorf("extension name mismatch: registered %q; actual %q", name_, actual);
  }
  return ext;
}

}  // namespace hollin::ipnext
