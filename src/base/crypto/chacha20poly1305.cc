#include "base/crypto/chacha20poly1305.h"

#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <new>

#include "base/crypto/aead_checks.h"
#include "base/crypto/openssl_init.h"

namespace hollin::crypto {

namespace {

// Fetched once: an implicit fetch on every initialisation would cost more than the packet.
const EVP_CIPHER* Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (cipher == nullptr) Fatal("chacha20poly1305: OpenSSL has no ChaCha20-Poly1305");
  return cipher;
}

EVP_CIPHER_CTX* NewKeyedContext(std::span<const uint8_t, ChaCha20Poly1305KeySize> key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, Cipher(), nullptr, key.data(), nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Contexts are kept per slot; a slot's flag says a call is using it. A thread starts at the slot
// it used last, so threads sharing a key settle on different slots and stop contending.
constexpr unsigned SlotCount = 8;

struct alignas(64) Slot {
  std::atomic_flag busy;
  std::atomic<EVP_CIPHER_CTX*> ctx{nullptr};
};

thread_local unsigned slotHint = 0;

}  // namespace

const Error& ErrOpen() {
  static const Error& err = *new Error(NewError("chacha20poly1305: message authentication failed"));
  return err;
}

void PutNonceFromCounter(std::span<uint8_t, ChaCha20Poly1305NonceSize> nonce, uint64_t counter) {
  for (int i = 0; i < 4; i++) nonce[i] = 0;
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

ChaCha20Poly1305Nonce NonceFromCounter(uint64_t counter) {
  ChaCha20Poly1305Nonce n;
  PutNonceFromCounter(n, counter);
  return n;
}

struct ChaCha20Poly1305::Impl {
  Secret<ChaCha20Poly1305KeySize> key;  // for contexts made after the first
  Slot slots[SlotCount];

  ~Impl() {
    for (Slot& s : slots) EVP_CIPHER_CTX_free(s.ctx.load(std::memory_order_acquire));
  }

  // A keyed context for this call, or nullptr when OpenSSL cannot make one.
  class Lease {
   public:
    explicit Lease(Impl& impl) {
      unsigned start = slotHint;
      for (unsigned i = 0; i < SlotCount; i++) {
        unsigned n = (start + i) % SlotCount;
        Slot& s = impl.slots[n];
        if (s.busy.test_and_set(std::memory_order_acquire)) continue;
        slot_ = &s;
        slotHint = n;
        ctx_ = s.ctx.load(std::memory_order_relaxed);
        if (ctx_ == nullptr) {
          ctx_ = NewKeyedContext(impl.key.span());
          s.ctx.store(ctx_, std::memory_order_relaxed);
        }
        return;
      }
      // More callers at once than slots: a context for this call only.
      ctx_ = NewKeyedContext(impl.key.span());
    }
    ~Lease() {
      if (slot_ != nullptr) {
        slot_->busy.clear(std::memory_order_release);
      } else {
        EVP_CIPHER_CTX_free(ctx_);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    EVP_CIPHER_CTX* get() const { return ctx_; }

   private:
    Slot* slot_ = nullptr;
    EVP_CIPHER_CTX* ctx_ = nullptr;
  };
};

ChaCha20Poly1305::ChaCha20Poly1305(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&&) noexcept = default;
ChaCha20Poly1305::~ChaCha20Poly1305() = default;

Result<ChaCha20Poly1305> ChaCha20Poly1305::New(
    std::span<const uint8_t, ChaCha20Poly1305KeySize> key) {
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl);
  if (!impl) return NewError("chacha20poly1305: out of memory");
  impl->key = Secret<ChaCha20Poly1305KeySize>(key);
  // The first context is made now so that a failing OpenSSL shows here, not on a packet.
  EVP_CIPHER_CTX* ctx = NewKeyedContext(key);
  if (ctx == nullptr) return NewError("chacha20poly1305: cannot set up an OpenSSL context");
  impl->slots[0].ctx.store(ctx, std::memory_order_relaxed);
  return ChaCha20Poly1305(std::move(impl));
}

Result<std::span<uint8_t>> ChaCha20Poly1305::Seal(
    std::span<uint8_t> dst, std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> additionalData) const {
  const size_t n = plaintext.size();
  if (n > size_t(INT_MAX) - ChaCha20Poly1305Overhead || additionalData.size() > size_t(INT_MAX)) {
    Fatal("chacha20poly1305: message too large");
  }
  detail::CheckAEADOutput("chacha20poly1305", dst, n + ChaCha20Poly1305Overhead, plaintext);
  Impl::Lease lease(*impl_);
  EVP_CIPHER_CTX* ctx = lease.get();
  int len = 0;
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) {
    return NewError("chacha20poly1305: cannot set the nonce");
  }
  if (!additionalData.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, additionalData.data(), int(additionalData.size())) !=
          1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  if (n > 0 && EVP_CipherUpdate(ctx, dst.data(), &len, plaintext.data(), int(n)) != 1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  if (EVP_CipherFinal_ex(ctx, dst.data() + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(ChaCha20Poly1305Overhead),
                          dst.data() + n) != 1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  return dst.first(n + ChaCha20Poly1305Overhead);
}

Result<std::span<uint8_t>> ChaCha20Poly1305::Open(
    std::span<uint8_t> dst, std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> ciphertext, std::span<const uint8_t> additionalData) const {
  if (ciphertext.size() < ChaCha20Poly1305Overhead) return ErrOpen();
  const size_t n = ciphertext.size() - ChaCha20Poly1305Overhead;
  if (n > size_t(INT_MAX) || additionalData.size() > size_t(INT_MAX)) {
    Fatal("chacha20poly1305: message too large");
  }
  detail::CheckAEADOutput("chacha20poly1305", dst, n, ciphertext);
  // Copied first: opening in place overwrites the ciphertext before the tag is checked.
  uint8_t tag[ChaCha20Poly1305Overhead];
  for (size_t i = 0; i < ChaCha20Poly1305Overhead; i++) tag[i] = ciphertext[n + i];

  Impl::Lease lease(*impl_);
  EVP_CIPHER_CTX* ctx = lease.get();
  int len = 0;
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(ChaCha20Poly1305Overhead), tag) != 1) {
    return NewError("chacha20poly1305: cannot set the nonce");
  }
  if (!additionalData.empty() &&
      EVP_CipherUpdate(ctx, nullptr, &len, additionalData.data(), int(additionalData.size())) !=
          1) {
    return NewError("chacha20poly1305: opening failed");
  }
  if (n > 0 && EVP_CipherUpdate(ctx, dst.data(), &len, ciphertext.data(), int(n)) != 1) {
    Wipe(dst.first(n));
    return NewError("chacha20poly1305: opening failed");
  }
  if (EVP_CipherFinal_ex(ctx, dst.data() + n, &len) != 1) {
    Wipe(dst.first(n));
    return ErrOpen();
  }
  return dst.first(n);
}

}  // namespace hollin::crypto
