#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace qm {

// A buffer of its own fresh pages, straight from the system: a page costs
// memory only once something is written into it, and all of it goes back to
// the system when the buffer goes. Tunnels hold large buffers that an idle
// tunnel never touches; from the heap they would come out of pages other
// connections had already touched. Throws std::bad_alloc when the system
// has no room.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size);
  ~PageBuffer() { release(); }

  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qm
