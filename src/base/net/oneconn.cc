/*
 * Serves one existing connection through the Listener interface. The first Accept hands out the
 * connection inside a wrapper, and later ones block on a Signal that the wrapper and the listener
 * share. Closing either one releases the waiters, which then read closed_ to tell the two cases
 * apart.
 */
#include "base/net/oneconn.h"

#include <utility>

#include "base/signal.h"
#include "base/sync.h"

namespace hollin::net {
namespace {

class oneConnAddr final : public Addr {
 public:
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return "one-conn-listener"; }
};

// Passes everything through; its Close also ends the listener's wait.
class trackedConn final : public Conn {
 public:
  trackedConn(ConnPtr c, Signal done) : c_(std::move(c)), done_(std::move(done)) {}
  Result<size_t> Read(std::span<uint8_t> p) override { return c_->Read(p); }
  Result<size_t> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error Close() override {
    Error err = c_->Close();
    // Signalled after the close, so a woken Accept finds the connection already closed, even if
    // closing it reported an error.
    done_.Close();
    return err;
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  Error SetDeadline(Time t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  ConnPtr c_;
  Signal done_;
};

class oneConnListener final : public Listener {
 public:
  // done_ is declared before conn_, so it is already built when the wrapper takes its copy here.
  explicit oneConnListener(ConnPtr c) : conn_(std::make_shared<trackedConn>(std::move(c), done_)) {}

  Result<ConnPtr> Accept() override {
    ConnPtr c;
    {
      MutexLock l(mu_);
      if (closed_) return ErrClosed();
      c = std::exchange(conn_, nullptr);
    }
    if (c) return c;
    done_.Wait();
    MutexLock l(mu_);
    if (closed_) return ErrClosed();
    return ErrEOF();
  }

  Error Close() override {
    {
      MutexLock l(mu_);
      // Set before the signal: in the other order a woken Accept could see false and report end of
      // stream.
      closed_ = true;
    }
    done_.Close();
    return {};
  }

  AddrPtr Addr() const override { return std::make_shared<oneConnAddr>(); }

 private:
  Signal done_;
  Mutex mu_;
  ConnPtr conn_ HOLLIN_GUARDED_BY(mu_);
  bool closed_ HOLLIN_GUARDED_BY(mu_) = false;
};

}  // namespace

ListenerPtr NewOneConnListener(ConnPtr c) { return std::make_shared<oneConnListener>(std::move(c)); }

}  // namespace hollin::net
