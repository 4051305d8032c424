#pragma once

#include <string_view>

#include "platform/base/error.hpp"

// The WebSocket client's own failures, each text defined here once.
namespace qm::ws {

// The server refused the upgrade, or answered it wrongly (BadHandshake).
const Error& badHandshakeError();
// permessage-deflate selected without both no-context-takeover parameters.
const Error& invalidCompressionError();
// A write after our close frame went out (CloseSent).
const Error& closeSentError();
// A control frame that could not be written within its second (Timeout).
const Error& writeTimeoutError();
// An inbound message larger than the read limit.
const Error& readLimitError();
// A compressed message that does not inflate.
const Error& corruptMessageError();
// The stream ended without a close frame: close 1006 "unexpected EOF".
const Error& droppedError();
// A protocol fault in what the server sent: "websocket: " + fault.
Error protocolError(std::string_view fault);

}  // namespace qm::ws
