// The byte streams of base/io under the names networking code has always used (net::Reader,
// net::ReadAll, ...). Code that needs streams but not networking includes base/io/io.h.
#pragma once

#include "base/io/io.h"
#include "base/net/errors.h"

namespace hollin::net {

using io::AsMutableBytes;
using io::Buffer;
using io::BufferedReader;
using io::BufferedWriter;
using io::Copy;
using io::CopyBuffer;
using io::CopyN;
using io::Discard;
using io::DiscardWriter;
using io::ErrBufferFull;
using io::ErrNegativeCount;
using io::LimitedReader;
using io::ReadAll;
using io::ReadAtLeast;
using io::ReadCloser;
using io::Reader;
using io::ReadFull;
using io::StringReader;
using io::WriteAll;
using io::WriteCloser;
using io::Writer;
using io::WriteString;

}  // namespace hollin::net
