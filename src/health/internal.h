// Package-private helpers shared by the tracker's files.
#pragma once

#include "base/error.h"
#include "envknob/envknob.h"

namespace hollin::health::detail {

Error ApplyDiskConfigError();
const envknob::StringKnob& FakeErrorKnob();

}  // namespace hollin::health::detail
