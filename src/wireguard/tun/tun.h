// The TUN device as the WireGuard device sees it: it hands over the IP packets to encrypt and
// takes the decrypted ones. Slabs are lent for one call; buffers passed to Write are never kept.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/result.h"

namespace hollin::tun {

// The place of one packet inside a read slab.
struct ReadPacket {
  int64_t Offset = 0;
  int64_t Size = 0;
};

// Bits of an event from the TUN device; one event may carry several.
using Event = int;
inline constexpr Event EventUp = 1;
inline constexpr Event EventDown = 2;
inline constexpr Event EventMTUUpdate = 4;

// A count of packets handled, and the error that stopped the batch (a count above 0 may come
// with one: the counted packets are handled first).
struct Batch {
  int n = 0;
  Error err;
};

// The authenticated public key of the peer whose session a written batch was decrypted on.
using PeerKey = std::span<const uint8_t, 32>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for packets and places up to packets.size() of them in slab, each at an offset of at
  // least 24 with 31 free bytes behind it (the device encrypts in place); packet i is described
  // in packets[i].
  virtual Batch Read(std::span<uint8_t> slab, std::span<ReadPacket> packets) = 0;

  // What one Read would place, filled on the caller's thread.
  using Fill = std::function<Batch(std::span<uint8_t> slab, std::span<ReadPacket> packets)>;
  // Handles a fill's packets as the reader's task handles a Read's; size is the most bytes of
  // packet the fill places.
  using Direct = std::function<void(size_t size, const Fill& fill)>;
  // Optional: the reader's task hands its Direct over when it starts and an empty one before it
  // ends. While nothing waits to be read, the queue may then hand a packet over on the thread
  // that has it; an empty one returns only once such a hand-over in progress has ended.
  virtual void SetDirect(Direct) {}
};

class Queue : public Reader {
 public:
  // An open descriptor for the queue, or -1.
  virtual int File() = 0;
};

class MultiQueueDevice;
class GRODevice;

class Device : public Queue {
 public:
  // The most packets one Read or Write handles.
  virtual int BatchSize() = 0;
  virtual Error Close() = 0;
  // Closed when the device goes away.
  virtual Chan<Event> Events() = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Writes one IP packet per buffer, starting at offset (the bytes before it are the caller's),
  // decrypted on the session of peer. Called concurrently.
  virtual Batch Write(std::span<const std::span<uint8_t>> bufs, int offset, PeerKey peer) = 0;

  // The optional extensions, found without a cast on every call site.
  virtual MultiQueueDevice* AsMultiQueue() { return nullptr; }
  virtual GRODevice* AsGRO() { return nullptr; }
};

// A device with several read queues, and writes that name the flow so one flow stays on one queue.
class MultiQueueDevice : public Device {
 public:
  virtual std::vector<Queue*> Queues() = 0;
  virtual Batch WriteTo(uint32_t flow, std::span<const std::span<uint8_t>> bufs, int offset,
                        PeerKey peer) = 0;
  MultiQueueDevice* AsMultiQueue() override { return this; }
};

// A device whose receive coalescing a layer above can switch off.
class GRODevice : public Device {
 public:
  virtual void DisableTCPGRO() = 0;
  virtual void DisableUDPGRO() = 0;
  GRODevice* AsGRO() override { return this; }
};

// The queues to read: the device's own when it has a non-empty list, else the device itself.
std::vector<Queue*> QueuesOf(Device& dev);

using WriteToFunc = std::function<Batch(uint32_t flow, std::span<const std::span<uint8_t>> bufs,
                                        int offset, PeerKey peer)>;
// WriteTo when the device has it, else Write with the flow dropped.
WriteToFunc WriteToOf(Device& dev);

}  // namespace hollin::tun
