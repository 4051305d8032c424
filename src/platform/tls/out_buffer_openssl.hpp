#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace qm {

// The records gathered for one send, sent from the front. Its memory goes
// back to its thread's one spare (each event loop runs on one thread) once
// everything is sent, so a stream of messages neither allocates nor faults
// pages in for each one, and an idle connection holds none.
class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  bool empty() const { return at_ == size_; }
  const unsigned char* pending() const { return data_.get() + at_; }
  std::size_t pendingSize() const { return size_ - at_; }
  void consume(std::size_t n) { at_ += n; }

  // Room for more bytes behind what is held.
  void reserve(std::size_t more);

  void append(const char* bytes, std::size_t n) {
    reserve(n);
    std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
  }

  // Everything was sent.
  void release();

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0, at_ = 0, cap_ = 0;
};

}  // namespace qm
