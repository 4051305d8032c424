#include "platform/os/page_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qm {
namespace {

// Pages of buf the system holds in memory.
std::size_t residentPages(const PageBuffer& buf) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> state((buf.size() + page - 1) / page);
  if (::mincore(buf.data(), buf.size(), state.data()) != 0) return SIZE_MAX;
  return static_cast<std::size_t>(std::count_if(state.begin(), state.end(), [](unsigned char s) { return s & 1; }));
}

TEST(PageBuffer, CostsMemoryOnlyWhereWrittenAndReadsAsZero) {
  PageBuffer buf(65'550);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf.size(), 65'550u);
  EXPECT_EQ(residentPages(buf), 0u);
  buf.data()[0] = 1;
  buf.data()[buf.size() - 1] = 2;
  EXPECT_EQ(residentPages(buf), 2u);
  EXPECT_TRUE(std::all_of(buf.data() + 1, buf.data() + buf.size() - 1, [](std::uint8_t b) { return b == 0; }));
}

TEST(PageBuffer, MovesOwnership) {
  PageBuffer a(4096);
  a.data()[10] = 42;
  std::uint8_t* const where = a.data();
  PageBuffer b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.data()[10], 42);
  PageBuffer c(100);
  c = std::move(b);
  EXPECT_EQ(c.data(), where);
  EXPECT_EQ(c.size(), 4096u);
  EXPECT_FALSE(PageBuffer());
}

}  // namespace
}  // namespace qm
