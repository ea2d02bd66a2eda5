/*
 * Chooses between the multi-queue extension and the plain device once, so that callers need not
 * ask which one they hold.
 */
#include "wireguard/tun/tun.h"

namespace hollin::tun {

std::vector<Queue*> QueuesOf(Device& dev) {
  if (MultiQueueDevice* mq = dev.AsMultiQueue()) {
    std::vector<Queue*> q = mq->Queues();
    if (!q.empty()) return q;
  }
  return {&dev};
}

WriteToFunc WriteToOf(Device& dev) {
  if (MultiQueueDevice* mq = dev.AsMultiQueue()) {
    return [mq](uint32_t flow, std::span<const std::span<uint8_t>> bufs, int offset,
                PeerKey peer) { return mq->WriteTo(flow, bufs, offset, peer); };
  }
  // The closure keeps a reference, so it must not outlive dev.
  return [&dev](uint32_t, std::span<const std::span<uint8_t>> bufs, int offset, PeerKey peer) {
    return dev.Write(bufs, offset, peer);
  };
}

}  // namespace hollin::tun
