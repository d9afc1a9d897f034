#include "engine/wire/sample_bytes.hpp"

#include <bit>
#include <cassert>
#include <cstring>

namespace kestrune::engine {

namespace {

// Eight samples in one vector register (SSE2, NEON), so the swap runs eight lanes at a time
// whatever the compiler's own vectoriser decides.
using SampleLanes = std::uint16_t __attribute__((vector_size(16)));
constexpr std::size_t kLaneSamples = sizeof(SampleLanes) / sizeof(std::uint16_t);

#if defined(__x86_64__)

// Sixteen at a time where the processor has AVX2 (twice the lanes, for about half the time
// of a packet's samples); returns how many samples it wrote. Compiled for AVX2 on its own, so it
// is never inlined into code that may run without it.
[[gnu::target("avx2")]] std::size_t write_sixteens_be(std::span<const std::int16_t> samples,
                                                      std::uint8_t* out) {
  using WideLanes = std::uint16_t __attribute__((vector_size(32)));
  constexpr std::size_t kWideSamples = sizeof(WideLanes) / sizeof(std::uint16_t);
  std::size_t i = 0;
  for (; i + kWideSamples <= samples.size(); i += kWideSamples) {
    WideLanes lanes;
    std::memcpy(&lanes, samples.data() + i, sizeof lanes);
    lanes = (lanes << 8) | (lanes >> 8);
    std::memcpy(out + 2 * i, &lanes, sizeof lanes);
  }
  return i;
}

// Also false when the operating system does not keep the AVX state.
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

#endif

}  // namespace

std::vector<std::uint8_t> samples_to_be_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  write_samples_be(samples, bytes);
  return bytes;
}

void write_samples_be(std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  assert(out.size() == samples.size() * 2);
  const std::size_t bytes = samples.size() * 2;
  if constexpr (std::endian::native == std::endian::big) {
    std::memcpy(out.data(), samples.data(), bytes);
    return;
  }
  std::size_t i = 0;
#if defined(__x86_64__)
  if (has_avx2()) i = write_sixteens_be(samples, out.data());
#endif
  // Through memcpy, so neither side need be aligned.
  for (; i + kLaneSamples <= samples.size(); i += kLaneSamples) {
    SampleLanes lanes;
    std::memcpy(&lanes, samples.data() + i, sizeof lanes);
    lanes = (lanes << 8) | (lanes >> 8);
    std::memcpy(out.data() + 2 * i, &lanes, sizeof lanes);
  }
  for (; i < samples.size(); ++i) {
    const auto value = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(value >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
  }
}

}  // namespace kestrune::engine
