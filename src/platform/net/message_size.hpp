#pragma once

#include <cstddef>

namespace qm {

// One upstream message leaves in one send: a local read of at most
// kMaxMessagePayload bytes becomes one frame of at most kMaxMessageBytes,
// which the TLS layer seals into at most kRecordsPerMessage records and
// gathers into one socket write. Everything that sizes a step of that path
// derives from these, so none can change alone.
inline constexpr std::size_t kMaxMessagePayload = 65'536;
// The largest client frame header: 2 bytes, an 8-byte length, a 4-byte mask key.
inline constexpr std::size_t kMaxMessageHeader = 14;
inline constexpr std::size_t kMaxMessageBytes = kMaxMessagePayload + kMaxMessageHeader;

// The most plaintext one TLS record carries.
inline constexpr std::size_t kMaxRecordPlain = 16'384;
inline constexpr std::size_t kRecordsPerMessage = (kMaxMessageBytes + kMaxRecordPlain - 1) / kMaxRecordPlain;

}  // namespace qm
