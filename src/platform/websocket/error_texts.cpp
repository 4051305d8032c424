#include "platform/websocket/error_texts.hpp"

#include <string>

namespace qm::ws {

const Error& badHandshakeError() {
  static const Error kErr = Error::plain("websocket: bad handshake", Error::Condition::BadHandshake);
  return kErr;
}

const Error& invalidCompressionError() {
  static const Error kErr = Error::plain("websocket: invalid compression negotiation");
  return kErr;
}

const Error& closeSentError() {
  static const Error kErr = Error::plain("websocket: close sent", Error::Condition::CloseSent);
  return kErr;
}

const Error& writeTimeoutError() {
  static const Error kErr = Error::plain("websocket: write timeout", Error::Condition::Timeout);
  return kErr;
}

const Error& readLimitError() {
  static const Error kErr = Error::plain("websocket: read limit exceeded");
  return kErr;
}

const Error& corruptMessageError() {
  static const Error kErr = Error::plain("websocket: corrupt compressed message");
  return kErr;
}

const Error& droppedError() {
  static const Error kErr = Error::close(1006, "unexpected EOF");
  return kErr;
}

Error protocolError(std::string_view fault) { return Error::plain("websocket: " + std::string(fault)); }

}  // namespace qm::ws
