#include "platform/tls/out_buffer_openssl.hpp"

#include <algorithm>
#include <utility>

#include "platform/net/message_size.hpp"

namespace qm {

namespace {

struct Spare {
  std::unique_ptr<unsigned char[]> data;
  std::size_t cap = 0;
};

// Twice a message's records: a buffer grown past that is a rare burst, not worth keeping.
constexpr std::size_t kMaxSpare = 2 * kRecordsPerMessage * kMaxRecordPlain;

Spare& threadSpare() {
  thread_local Spare spare;
  return spare;
}

}  // namespace

void OutBuffer::reserve(std::size_t more) {
  const std::size_t need = size_ + more;
  if (need <= cap_) return;
  Spare& spare = threadSpare();
  if (cap_ == 0 && spare.cap >= need) {
    data_ = std::move(spare.data);
    cap_ = std::exchange(spare.cap, 0);
    return;
  }
  const std::size_t cap = std::max(need, 2 * cap_);
  std::unique_ptr<unsigned char[]> bigger(new unsigned char[cap]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  cap_ = cap;
}

void OutBuffer::release() {
  size_ = at_ = 0;
  Spare& spare = threadSpare();
  if (cap_ <= kMaxSpare && cap_ > spare.cap) {
    spare.data = std::move(data_);
    spare.cap = cap_;
  }
  data_.reset();
  cap_ = 0;
}

}  // namespace qm
