#include "wgengine/wgenginetest/relaymagic.h"

#include "net/packet/cvmp.h"

namespace hollin::wgenginetest {

// Calls are recorded once the socket has taken them, so a test seeing the record sees the effect.

Error RelayMagicConn::Close() {
  Error err = c_->Close();
  rec_->Add("magic.Close");
  return err;
}

void RelayMagicConn::SetNetworkUp(bool up) {
  c_->SetNetworkUp(up);
  rec_->Add(up ? "magic.SetNetworkUp(true)" : "magic.SetNetworkUp(false)");
}

Error RelayMagicConn::SetPrivateKey(const key::NodePrivate& k) {
  Error err = c_->SetPrivateKey(k);
  rec_->Add(k.IsZero() ? "magic.SetPrivateKey(zero)" : "magic.SetPrivateKey");
  return err;
}

void RelayMagicConn::Ping(const vellcfg::NodeView& peer, ipnstate::PingResult res, int size,
                          std::function<void(const ipnstate::PingResult&)> cb) {
  rec_->Add("magic.Ping");
  c_->Ping(peer, std::move(res), size, std::move(cb));
}

void RelayMagicConn::HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                                 const events::DiscoKeyAdvertisement& ad) {
  // The socket reads only the key; the session's key names the sender.
  c_->HandleDiscoKeyAdvertisement(peer, packet::CVMPDiscoKeyAdvertisement{ad.Src, {}, ad.Key},
                                  ad.SessionKey);
  rec_->Add("magic.HandleDiscoKeyAdvertisement");
  MutexLock l(mu_);
  ads_.push_back({peer.Valid() ? peer.Key() : key::NodePublic(), ad});
}

std::vector<RelayMagicConn::Advertisement> RelayMagicConn::Advertisements() {
  MutexLock l(mu_);
  return ads_;
}

void RelayMagicConn::Rebind() {
  c_->Rebind();
  rec_->Add("magic.Rebind");
}

void RelayMagicConn::ReSTUN(std::string_view why) {
  c_->ReSTUN(std::string(why));
  rec_->Add("magic.ReSTUN(" + std::string(why) + ")");
}

wgengine::MagicConnFactory HubMagicConnFactory(magicsocktest::Hub* hub,
                                               magicsocktest::FakeNetChecker* nc,
                                               std::shared_ptr<Recorder> rec,
                                               std::shared_ptr<RelayMagicConn>* out) {
  return [hub, nc, rec, out](wgengine::MagicConnOptions o)
             -> Result<std::shared_ptr<wgengine::MagicConn>> {
    magicsock::Options mo = wgengine::SocketOptionsFor(std::move(o));
    mo.NoPortMapper = true;
    mo.RelayClient = hub->Factory();
    mo.NetChecker = nc->Factory();
    auto c = magicsock::Conn::NewConn(std::move(mo));
    if (!c.ok()) return c.err();
    auto m = std::make_shared<RelayMagicConn>(*c, rec);
    if (out) *out = m;
    return std::shared_ptr<wgengine::MagicConn>(m);
  };
}

}  // namespace hollin::wgenginetest
