/*
 * Seals and opens ChaCha20-Poly1305 messages by calling the OpenSSL provider's cipher functions
 * directly. TheProvided looks those functions up once per process, and New stores the key and a
 * first keyed context in an Impl. Each Seal or Open then borrows a context through a Lease, sets
 * direction and nonce, feeds the additional data and then the message, and finishes with the tag.
 * The Lease gives the context back on every return path, including errors; the next init starts a
 * new message on it.
 */
#include "base/crypto/chacha20poly1305.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <strings.h>

#include <atomic>
#include <climits>
#include <new>
#include <string_view>

#include "base/crypto/aead_checks.h"
#include "base/crypto/openssl_init.h"

namespace hollin::crypto {

namespace {

// The provider's own functions for the cipher, the ones EVP calls. Through EVP each call also
// looks up the IV length and the tag by parameter name, about 75 ns a packet on top of a 48-byte
// ACK's 390; called directly, a packet costs what the cipher does.
struct Provided {
  void* provctx = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* getParams = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* setParams = nullptr;
};

bool HasName(std::string_view names, std::string_view want) {
  while (!names.empty()) {
    const size_t end = names.find(':');
    std::string_view n = names.substr(0, end);
    // Lengths are compared first because strncasecmp looks at n.size() characters only: without
    // that test the name ChaCha20 would match ChaCha20-Poly1305.
    if (n.size() == want.size() && strncasecmp(n.data(), want.data(), n.size()) == 0) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

// Found once, from the implementation an EVP fetch chooses; the fetched cipher is kept, and with
// it the provider the functions belong to.
const Provided& TheProvided() {
  // A function-local static, so threads arriving together during the first lookup wait for it, and
  // later calls just read the finished table.
  static const Provided p = [] {
    static constexpr char kName[] = "ChaCha20-Poly1305";
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, kName, nullptr);
    if (cipher == nullptr) Fatal("chacha20poly1305: OpenSSL has no ChaCha20-Poly1305");
    const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(cipher);
    int noCache = 0;
    const OSSL_ALGORITHM* algs = OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &noCache);
    Provided r;
    for (const OSSL_ALGORITHM* a = algs; a != nullptr && a->algorithm_names != nullptr; a++) {
      if (!HasName(a->algorithm_names, kName)) continue;
      // The dispatch table is a list of id and function pairs ended by id 0. Ids not needed here
      // are skipped, and the check after the loop catches those that were needed but absent.
      for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; d++) {
        switch (d->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: r.newctx = OSSL_FUNC_cipher_newctx(d); break;
          case OSSL_FUNC_CIPHER_FREECTX: r.freectx = OSSL_FUNC_cipher_freectx(d); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: r.einit = OSSL_FUNC_cipher_encrypt_init(d); break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT: r.dinit = OSSL_FUNC_cipher_decrypt_init(d); break;
          case OSSL_FUNC_CIPHER_UPDATE: r.update = OSSL_FUNC_cipher_update(d); break;
          case OSSL_FUNC_CIPHER_FINAL: r.final = OSSL_FUNC_cipher_final(d); break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: r.getParams = OSSL_FUNC_cipher_get_ctx_params(d); break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: r.setParams = OSSL_FUNC_cipher_set_ctx_params(d); break;
          default: break;
        }
      }
      break;
    }
    // The query result is handed back once the function pointers have been copied out of it; r
    // keeps no pointer into the algorithm table.
    if (algs != nullptr) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, algs);
    if (!r.newctx || !r.freectx || !r.einit || !r.dinit || !r.update || !r.final || !r.getParams ||
        !r.setParams) {
      Fatal("chacha20poly1305: OpenSSL's ChaCha20-Poly1305 provider lacks a cipher function");
    }
    r.provctx = OSSL_PROVIDER_get0_provider_ctx(prov);
    return r;
  }();
  return p;
}

void FreeContext(void* ctx) {
  if (ctx != nullptr) TheProvided().freectx(ctx);
}

void* NewKeyedContext(std::span<const uint8_t, ChaCha20Poly1305KeySize> key) {
  const Provided& p = TheProvided();
  void* ctx = p.newctx(p.provctx);
  if (ctx == nullptr) return nullptr;
  // Sets the key without a nonce, so the context is not ready for data until Seal or Open runs an
  // init with one. The encrypt direction chosen here is not binding, as Open switches it with
  // dinit.
  if (p.einit(ctx, key.data(), key.size(), nullptr, 0, nullptr) != 1) {
    p.freectx(ctx);
    return nullptr;
  }
  return ctx;
}

// Contexts are kept per slot; a slot's flag says a call is using it. A thread starts at the slot
// it used last, so threads sharing a key settle on different slots and stop contending.
constexpr unsigned SlotCount = 8;

// Aligned to 64 bytes so that neighbouring slots do not share a cache line of that size; otherwise
// threads on different slots would still slow each other down through the busy flags.
struct alignas(64) Slot {
  std::atomic_flag busy;
  std::atomic<void*> ctx{nullptr};
};

// One hint per thread, shared by all ChaCha20Poly1305 objects. It is just a starting point, so a
// value left by another object is harmless.
thread_local unsigned slotHint = 0;

}  // namespace

const Error& ErrOpen() {
  // Allocated and never freed, so the reference stays valid even while static objects are being
  // destroyed at exit.
  static const Error& err = *new Error(NewError("chacha20poly1305: message authentication failed"));
  return err;
}

void PutNonceFromCounter(std::span<uint8_t, ChaCha20Poly1305NonceSize> nonce, uint64_t counter) {
  for (int i = 0; i < 4; i++) nonce[i] = 0;
  // Counter 0x0102 gives nonce[4] = 0x02 and nonce[5] = 0x01, with the other ten bytes zero. A
  // counter value must not be used twice for sealing under one key.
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
    // Takes no busy flag, so no Seal or Open may still be running when the object is destroyed.
    // Slots that were never used hold null, which FreeContext skips.
    for (Slot& s : slots) FreeContext(s.ctx.load(std::memory_order_acquire));
  }

  // A keyed context for this call, or nullptr when OpenSSL cannot make one.
  class Lease {
   public:
    explicit Lease(Impl& impl) {
      unsigned start = slotHint;
      for (unsigned i = 0; i < SlotCount; i++) {
        // Probes each slot once, wrapping around: a hint of 6 tries 6, 7, 0 and so on up to 5.
        unsigned n = (start + i) % SlotCount;
        Slot& s = impl.slots[n];
        // The acquire here pairs with the release in the destructor. It makes the previous
        // holder's writes to the slot and its context visible, which is why the ctx accesses below
        // can be relaxed.
        if (s.busy.test_and_set(std::memory_order_acquire)) continue;
        slot_ = &s;
        slotHint = n;
        ctx_ = s.ctx.load(std::memory_order_relaxed);
        if (ctx_ == nullptr) {
          // Filled on first use while the busy flag is held, so two threads cannot both create a
          // context for one slot. If creation fails, null is stored and a later call on this slot
          // tries again.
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
        // The context stays in the slot for the next call. One made because all slots were busy
        // has no slot and is freed instead.
        slot_->busy.clear(std::memory_order_release);
      } else {
        FreeContext(ctx_);
      }
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    void* get() const { return ctx_; }

   private:
    Slot* slot_ = nullptr;
    void* ctx_ = nullptr;
  };
};

// These members are defined here because Impl is an incomplete type in the header. A moved-from
// object has a null impl_, so it may be destroyed or assigned to but not used to seal or open.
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
  void* ctx = NewKeyedContext(key);
  if (ctx == nullptr) return NewError("chacha20poly1305: cannot set up an OpenSSL context");
  impl->slots[0].ctx.store(ctx, std::memory_order_relaxed);
  return ChaCha20Poly1305(std::move(impl));
}

Result<std::span<uint8_t>> ChaCha20Poly1305::Seal(
    std::span<uint8_t> dst, std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> plaintext, std::span<const uint8_t> additionalData) const {
  const size_t n = plaintext.size();
  // Written as a subtraction so the test itself cannot overflow; it keeps the ciphertext plus its
  // tag within INT_MAX.
  if (n > size_t(INT_MAX) - ChaCha20Poly1305Overhead || additionalData.size() > size_t(INT_MAX)) {
    Fatal("chacha20poly1305: message too large");
  }
  detail::CheckAEADOutput("chacha20poly1305", dst, n + ChaCha20Poly1305Overhead, plaintext);
  const Provided& p = TheProvided();
  Impl::Lease lease(*impl_);
  void* ctx = lease.get();
  size_t len = 0;
  // A null key keeps the key already set in the context and changes the nonce alone.
  if (ctx == nullptr || p.einit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1) {
    return NewError("chacha20poly1305: cannot set the nonce");
  }
  if (!additionalData.empty() &&
      p.update(ctx, nullptr, &len, additionalData.size(), additionalData.data(),
               additionalData.size()) != 1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  if (n > 0 && p.update(ctx, dst.data(), &len, n, plaintext.data(), n) != 1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  OSSL_PARAM tag[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, dst.data() + n,
                                        ChaCha20Poly1305Overhead),
      OSSL_PARAM_construct_end()};
  // The tag exists once final has run, and getParams then writes it straight behind the
  // ciphertext. For a 48-byte plaintext it fills bytes 48 to 63 of dst.
  if (p.final(ctx, dst.data() + n, &len, 0) != 1 || p.getParams(ctx, tag) != 1) {
    return NewError("chacha20poly1305: sealing failed");
  }
  return dst.first(n + ChaCha20Poly1305Overhead);
}

Result<std::span<uint8_t>> ChaCha20Poly1305::Open(
    std::span<uint8_t> dst, std::span<const uint8_t, ChaCha20Poly1305NonceSize> nonce,
    std::span<const uint8_t> ciphertext, std::span<const uint8_t> additionalData) const {
  // Too short to hold a tag, so it counts as a forgery. Exactly 16 bytes is a valid empty message:
  // n is 0 and just the tag is checked.
  if (ciphertext.size() < ChaCha20Poly1305Overhead) return ErrOpen();
  const size_t n = ciphertext.size() - ChaCha20Poly1305Overhead;
  if (n > size_t(INT_MAX) || additionalData.size() > size_t(INT_MAX)) {
    Fatal("chacha20poly1305: message too large");
  }
  detail::CheckAEADOutput("chacha20poly1305", dst, n, ciphertext);
  // Copied first: opening in place overwrites the ciphertext before the tag is checked.
  uint8_t tag[ChaCha20Poly1305Overhead];
  for (size_t i = 0; i < ChaCha20Poly1305Overhead; i++) tag[i] = ciphertext[n + i];

  const Provided& p = TheProvided();
  Impl::Lease lease(*impl_);
  void* ctx = lease.get();
  size_t len = 0;
  OSSL_PARAM tagParam[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, sizeof tag),
      OSSL_PARAM_construct_end()};
  // dinit comes before setParams because the provider accepts an expected tag only on a context in
  // decrypt mode, and this one may last have been used for sealing.
  if (ctx == nullptr || p.dinit(ctx, nullptr, 0, nonce.data(), nonce.size(), nullptr) != 1 ||
      p.setParams(ctx, tagParam) != 1) {
    return NewError("chacha20poly1305: cannot set the nonce");
  }
  if (!additionalData.empty() &&
      p.update(ctx, nullptr, &len, additionalData.size(), additionalData.data(),
               additionalData.size()) != 1) {
    return NewError("chacha20poly1305: opening failed");
  }
  if (n > 0 && p.update(ctx, dst.data(), &len, n, ciphertext.data(), n) != 1) {
    Wipe(dst.first(n));
    return NewError("chacha20poly1305: opening failed");
  }
  // Final compares the tags. Plaintext has already been written to dst by then, so it must be
  // wiped before returning; after opening in place, the ciphertext is gone too.
  if (p.final(ctx, dst.data() + n, &len, 0) != 1) {
    Wipe(dst.first(n));
    return ErrOpen();
  }
  return dst.first(n);
}

}  // namespace hollin::crypto
