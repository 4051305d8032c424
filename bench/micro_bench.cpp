// Micro-benchmarks of the client's per-byte framing work.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/websocket/frame.hpp"
#include "platform/websocket/frame_reader.hpp"

namespace {

constexpr qm::MaskKey kKey = {0x12, 0x34, 0x56, 0x78};

void BM_MaskCopy(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> src(size, 0xab), dst(size);
  for (auto _ : state) {
    qm::maskCopy(dst, src, kKey, 1);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MaskCopy)->Arg(64)->Arg(4096)->Arg(65536);

// As upstream does it: the payload masked where it was read.
void BM_MaskInPlace(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size, 0xab);
  for (auto _ : state) {
    qm::maskCopy(data, data, kKey, 1);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MaskInPlace)->Arg(4096)->Arg(65536);

void BM_BuildClientFrame(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> payload(size, 0x5a), out(size + qm::kMaxFrameHeader);
  for (auto _ : state) {
    const std::size_t n = qm::buildClientFrame(out, qm::FrameOptions{qm::kOpBinary, true, false}, kKey, payload);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BuildClientFrame)->Arg(64)->Arg(65536);

// Unmasked server frames of size bytes, fed in reads of 64 KiB as a stream delivers them.
void BM_FrameReaderFeed(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> wire;
  for (int i = 0; i < 16; ++i) {
    wire.push_back(0x82);
    if (size <= 125) {
      wire.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
      wire.insert(wire.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    } else {
      wire.insert(wire.end(), {127, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(size >> 16),
                               static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    }
    wire.insert(wire.end(), size, 0x33);
  }
  qm::FrameReader reader;
  for (auto _ : state) {
    std::size_t at = 0;
    while (at < wire.size()) {
      const std::size_t chunk = std::min<std::size_t>(65'536, wire.size() - at);
      std::span<const std::uint8_t> input(wire.data() + at, chunk);
      while (!input.empty()) {
        const qm::FeedResult r = reader.feed(input);
        if (r.event.kind == qm::ReadEventKind::Message) benchmark::DoNotOptimize(r.event.payload.data());
        input = input.subspan(r.consumed);
      }
      at += chunk;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_FrameReaderFeed)->Arg(64)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
