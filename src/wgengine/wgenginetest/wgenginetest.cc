#include "wgengine/wgenginetest/wgenginetest.h"

#include <algorithm>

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

void FakeMagicConn::HandleDiscoKeyAdvertisement(const vellcfg::NodeView& peer,
                                                const events::DiscoKeyAdvertisement& ad) {
  rec_->Add("magic.HandleDiscoKeyAdvertisement");
  MutexLock l(mu_);
  ads_.push_back(ad);
  adNodes_.push_back(peer.Valid() ? peer.Key() : key::NodePublic());
}

std::vector<events::DiscoKeyAdvertisement> FakeMagicConn::Advertisements() {
  MutexLock l(mu_);
  return ads_;
}

std::vector<key::NodePublic> FakeMagicConn::AdvertisedNodes() {
  MutexLock l(mu_);
  return adNodes_;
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

Bytes UDP4(netip::Addr src, netip::Addr dst, std::span<const uint8_t> payload) {
  Bytes b(28 + payload.size(), 0);
  b[0] = 0x45;
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[8] = 64;
  b[9] = 17;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), b.begin() + 12);
  std::copy(d.begin(), d.end(), b.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  b[10] = uint8_t(~sum >> 8);
  b[11] = uint8_t(~sum);
  b[20] = 0x30, b[21] = 0x39, b[22] = 0x30, b[23] = 0x39;
  const size_t ulen = 8 + payload.size();
  b[24] = uint8_t(ulen >> 8);
  b[25] = uint8_t(ulen);
  std::copy(payload.begin(), payload.end(), b.begin() + 28);
  return b;
}

}  // namespace hollin::wgenginetest
