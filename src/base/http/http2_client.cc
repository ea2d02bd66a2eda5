#include "base/http/client.h"

namespace hollin::http {

Result<std::shared_ptr<Http2ClientConn>> Http2ClientConn::New(net::ConnPtr, const hollin::Logf&) {
  return ErrNotSupported();
}

}  // namespace hollin::http
