/*
 * Checks the helpers that let a caller treat any device as multi-queue. Two fakes stand in: one
 * has only the basic interface, the other adds queues and flow-directed writes. QueuesOf falls
 * back to the device itself when it has no queues to offer, and WriteToOf picks the flow-aware
 * write when there is one and the ordinary write otherwise.
 */
#include "wireguard/tun/tun.h"

#include <gtest/gtest.h>

namespace hollin::tun {
namespace {

struct Plain : Device {
  int writes = 0;
  int BatchSize() override { return 1; }
  Error Close() override { return {}; }
  Chan<Event> Events() override { return Chan<Event>(); }
  int File() override { return -1; }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override { return std::string("tun0"); }
  Batch Read(std::span<uint8_t>, std::span<ReadPacket>) override { return {}; }
  Batch Write(std::span<const std::span<uint8_t>> bufs, int, PeerKey) override {
    writes++;
    return {int(bufs.size()), {}};
  }
};

struct Multi : MultiQueueDevice {
  std::vector<Queue*> queues;
  uint32_t lastFlow = 0;
  int BatchSize() override { return 1; }
  Error Close() override { return {}; }
  Chan<Event> Events() override { return Chan<Event>(); }
  int File() override { return -1; }
  Result<int> MTU() override { return 1280; }
  Result<std::string> Name() override { return std::string("tun1"); }
  Batch Read(std::span<uint8_t>, std::span<ReadPacket>) override { return {}; }
  // Returns -1 so that a write wrongly sent here, and not to WriteTo, shows up in the count.
  Batch Write(std::span<const std::span<uint8_t>>, int, PeerKey) override { return {-1, {}}; }
  std::vector<Queue*> Queues() override { return queues; }
  Batch WriteTo(uint32_t flow, std::span<const std::span<uint8_t>> bufs, int, PeerKey) override {
    lastFlow = flow;
    return {int(bufs.size()), {}};
  }
};

TEST(Tun, QueuesAndWritesWithoutTheExtension) {
  const std::array<uint8_t, 32> key{};
  std::vector<uint8_t> pkt(40);
  std::span<uint8_t> bufs[] = {pkt};
  Plain p;
  EXPECT_EQ(QueuesOf(p), std::vector<Queue*>{&p});
  // The flow number 99 has nowhere to go on a plain device; the write still reaches Write once.
  EXPECT_EQ(WriteToOf(p)(99, bufs, 16, key).n, 1);
  EXPECT_EQ(p.writes, 1);

  Multi m;
  EXPECT_EQ(QueuesOf(m), std::vector<Queue*>{&m}) << "an empty Queues list reads the device";
  Plain q1, q2;
  m.queues = {&q1, &q2};
  EXPECT_EQ(QueuesOf(m), m.queues);
  EXPECT_EQ(WriteToOf(m)(99, bufs, 16, key).n, 1);
  EXPECT_EQ(m.lastFlow, 99u);
}

}  // namespace
}  // namespace hollin::tun
