#pragma once

#include "platform/base/error.hpp"

namespace qm {

// True exactly for the record of a socket operation whose listener or
// connection had already been closed: a network record whose cause reads
// "use of closed network connection". A record wrapped in another error is not one.
bool isClosedError(const Error& err);

}  // namespace qm
