// The notification bus. Stand-in: nothing is sent and a watcher returns at once.
#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/profiles.h"

namespace hollin::ipnlocal {

void LocalBackend::WatchNotifications(const Context& ctx, ipn::NotifyWatchOpt mask,
                                      std::function<void()> onWatchAdded,
                                      std::function<bool(const ipn::Notify&)> fn) {
  WatchNotificationsAs(ctx, ipnauth::Unrestricted(), mask, std::move(onWatchAdded), std::move(fn));
}

void LocalBackend::WatchNotificationsAs(const Context&, const ipnauth::Actor&, ipn::NotifyWatchOpt,
                                        std::function<void()> onWatchAdded,
                                        std::function<bool(const ipn::Notify&)>) {
  if (onWatchAdded) onWatchAdded();
}

void LocalBackend::send(ipn::Notify) {}
void LocalBackend::sendToLocked(ipn::Notify, const std::string&) {}

void LocalBackend::blockEngineUpdatesLocked(bool block) {
  logf("blockEngineUpdates(%v)", block);
  blocked = block;
}

void LocalBackend::setAuthURLLocked(std::string) {}
void LocalBackend::tellClientToBrowseToURL(const std::string&) {}
void LocalBackend::onClientVersion(const vellcfg::ClientVersion&) {}
void LocalBackend::onVellnetDefaultAutoUpdate(bool) {}
void LocalBackend::DebugForceNetmapUpdate() {}

}  // namespace hollin::ipnlocal
