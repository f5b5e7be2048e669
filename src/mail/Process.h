#pragma once

#include "common/Process.h"

namespace tessaro::mail {

using tessaro::ProcessResult;
using tessaro::ProcessRunner;
using tessaro::runProcess;

}  // namespace tessaro::mail
