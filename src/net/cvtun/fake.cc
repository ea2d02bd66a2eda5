/*
 * Implements a tun::Device with no kernel interface behind it: reads block until Close and then
 * report end of file, and writes are discarded.
 */
#include "net/cvtun/cvtun.h"
#include "base/net/io.h"

namespace hollin::cvtun {

namespace {

class FakeTUN final : public tun::Device {
 public:
  int BatchSize() override { return 1; }
  Error Close() override {
    // Only the call that actually closes the signal closes the event channel, so a repeated Close
    // leaves it alone.
    if (closechan_.Close()) evchan_.Close();
    return {};
  }
  Chan<tun::Event> Events() override { return evchan_; }
  Result<int> MTU() override { return 1500; }
  Result<std::string> Name() override { return std::string("FakeTUN"); }
  int File() override { return -1; }
  tun::Batch Read(std::span<uint8_t>, std::span<tun::ReadPacket>) override {
    closechan_.Wait();
    return {0, net::ErrEOF()};
  }
  tun::Batch Write(std::span<const std::span<uint8_t>>, int, tun::PeerKey) override {
    if (closechan_.Closed()) return {0, ErrDeviceClosed()};
    // Reports one packet whatever the list holds, matching the batch size.
    return {1, {}};
  }

 private:
  Chan<tun::Event> evchan_;
  Signal closechan_;
};

}  // namespace

std::unique_ptr<tun::Device> NewFake() { return std::make_unique<FakeTUN>(); }

bool IsFakeTUN(const tun::Device* dev) { return dynamic_cast<const FakeTUN*>(dev) != nullptr; }

}  // namespace hollin::cvtun
