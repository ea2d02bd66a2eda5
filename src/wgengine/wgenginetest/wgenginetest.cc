#include "wgengine/wgenginetest/wgenginetest.h"

namespace hollin::wgenginetest {

Result<std::shared_ptr<conn::Endpoint>> KeyedBind::ParseEndpoint(std::string_view s) {
  auto it = names_->find(std::string(s));
  if (it == names_->end()) return Errorf("unknown peer %s", s);
  return b_->ParseEndpoint(it->second);
}

void FakeNetwork::Register(const key::NodePublic& nk, const std::string& name) {
  (*names_)[nk.UntypedHexString()] = name;
}

std::shared_ptr<KeyedBind> FakeNetwork::NewBind(const std::string& name) {
  return std::make_shared<KeyedBind>(net_.NewBind(name), names_);
}

Error FakeMagicConn::Close() {
  rec_->Add("magic.Close");
  return {};
}

Error FakeMagicConn::SetPrivateKey(const key::NodePrivate& k) {
  rec_->Add(k.IsZero() ? "magic.SetPrivateKey(zero)" : "magic.SetPrivateKey");
  return {};
}

void FakeMagicConn::SetPreferredPort(uint16_t p) {
  rec_->Add(Sprintf("magic.SetPreferredPort(%d)", p));
}

void FakeMagicConn::UpdatePMTUD() {
  rec_->Add("magic.UpdatePMTUD");
  pmtud.store(wantPMTUD.load());
}

void FakeMagicConn::Ping(const vellcfg::NodeView&, ipnstate::PingResult res, int,
                         std::function<void(const ipnstate::PingResult&)> cb) {
  rec_->Add("magic.Ping");
  res.LatencySeconds = discoLatency.load();
  cb(res);
}

void FakeMagicConn::HandleDiscoKeyAdvertisement(const vellcfg::NodeView&,
                                                const events::DiscoKeyAdvertisement& ad) {
  rec_->Add("magic.HandleDiscoKeyAdvertisement");
  MutexLock l(mu_);
  ads_.push_back(ad);
}

std::vector<events::DiscoKeyAdvertisement> FakeMagicConn::Advertisements() {
  MutexLock l(mu_);
  return ads_;
}

wgengine::MagicConnFactory FakeMagicConnFactory(std::shared_ptr<conn::Bind> bind,
                                                std::shared_ptr<Recorder> rec,
                                                std::shared_ptr<FakeMagicConn>* out) {
  return [bind, rec, out](wgengine::MagicConnOptions opts)
             -> Result<std::shared_ptr<wgengine::MagicConn>> {
    auto m = std::make_shared<FakeMagicConn>(bind, rec);
    m->port.store(opts.ListenPort);
    if (out) *out = m;
    return std::shared_ptr<wgengine::MagicConn>(m);
  };
}

Error RecordingRouter::Close() {
  rec_->Add("router.Close");
  return {};
}

Error RecordingRouter::Set(const router::Config* cfg) {
  rec_->Add(cfg ? "router.Set" : "router.Set(nil)");
  sets.fetch_add(1);
  return cfg ? setErr : setNilErr;
}

Error RecordingRouter::Up() {
  rec_->Add("router.Up");
  return upErr;
}

}  // namespace hollin::wgenginetest
