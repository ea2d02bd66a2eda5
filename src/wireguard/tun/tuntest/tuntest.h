// A TUN device in memory for tests and benchmarks: packets injected are read by the device at
// varied offsets, packets the device writes are kept (or only counted), events and the MTU are
// set by the test.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/sync.h"
#include "wireguard/tun/tun.h"

namespace hollin::tuntest {

struct Written {
  std::vector<uint8_t> packet;
  std::array<uint8_t, 32> peer{};
};

class FakeTUN final : public tun::Device {
 public:
  explicit FakeTUN(int batchSize = 128) : batch_(batchSize), events_(Chan<tun::Event>::Unbounded()) {}

  // Queues a packet for the device to read.
  void Inject(std::vector<uint8_t> packet);
  // Replaces injected packets: Read calls fill; it returns how many packets it placed (placing
  // each at an offset of at least 24 with 31 bytes behind it), or a negative value to block.
  using Source = std::function<int(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets)>;
  void SetSource(Source fill);
  // Wakes a Read whose source asked to block, to ask it again at once; a kick while the source
  // is being asked is not lost.
  void Kick();
  // Hands packet to the device's TUN reader on this thread, as a queue with nothing waiting
  // may; false while no reader has handed its function over, or when it did not take it.
  bool HandOver(const std::vector<uint8_t>& packet) { return HandOver(std::vector<std::vector<uint8_t>>{packet}) == 1; }
  // Hands as many of packets as one fill of the reader's takes; how many it took (0 while no
  // reader has handed its function over).
  size_t HandOver(const std::vector<std::vector<uint8_t>>& packets);
  // For each function the reader handed over, whether it was one (false for an empty one).
  std::vector<bool> DirectsSet();
  // Writes are counted but not kept.
  void SetDiscardWrites(bool discard) { discard_.store(discard); }
  // Runs after every discarded write. Set before the device starts writing.
  void SetDiscardHook(std::function<void()> hook) { discardHook_ = std::move(hook); }

  void SendEvent(tun::Event e) { events_.Send(e); }
  void SetMTU(int mtu) { mtu_.store(mtu); }
  void SetMTUFails(bool fail) { mtuFails_.store(fail); }
  void SetWriteError(Error err);

  // Waits up to d for at least n written packets; what was written so far.
  std::vector<Written> WaitWritten(size_t n, Duration d = seconds(10));
  uint64_t WrittenCount() const { return writtenCount_.load(); }
  uint64_t ReadCount() const { return readCount_.load(); }
  bool Closed();

  int BatchSize() override { return batch_; }
  Error Close() override;
  Chan<tun::Event> Events() override { return events_; }
  Result<int> MTU() override;
  Result<std::string> Name() override { return std::string("faketun"); }
  int File() override { return -1; }
  void SetDirect(tun::Reader::Direct d) override;
  tun::Batch Read(std::span<uint8_t> slab, std::span<tun::ReadPacket> packets) override;
  tun::Batch Write(std::span<const std::span<uint8_t>> bufs, int offset,
                   tun::PeerKey peer) override;

 private:
  const int batch_;
  Chan<tun::Event> events_;
  std::atomic<int> mtu_{1420};
  std::atomic<bool> mtuFails_{false};
  std::atomic<bool> discard_{false};
  std::atomic<uint64_t> writtenCount_{0};
  std::atomic<uint64_t> readCount_{0};
  std::function<void()> discardHook_;

  Mutex mu_;
  CondVar cv_;
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
  std::deque<std::vector<uint8_t>> in_ HOLLIN_GUARDED_BY(mu_);
  std::deque<Written> out_ HOLLIN_GUARDED_BY(mu_);
  std::shared_ptr<const Source> source_ HOLLIN_GUARDED_BY(mu_);
  Error writeErr_ HOLLIN_GUARDED_BY(mu_);
  uint64_t placed_ HOLLIN_GUARDED_BY(mu_) = 0;
  uint64_t kicks_ HOLLIN_GUARDED_BY(mu_) = 0;

  Mutex directMu_;
  CondVar directIdle_;
  tun::Reader::Direct direct_ HOLLIN_GUARDED_BY(directMu_);
  int directBusy_ HOLLIN_GUARDED_BY(directMu_) = 0;
  std::vector<bool> directsSet_ HOLLIN_GUARDED_BY(directMu_);
};

}  // namespace hollin::tuntest
