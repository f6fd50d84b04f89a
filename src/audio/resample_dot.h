// The resampler's inner loop: dot products of its kernels with its input, in
// one fixed order of summation on every processor, so that the output does not
// depend on the machine. Tap j goes to partial sum j mod 32; the 32 partial
// sums are joined pairwise in a fixed tree, then the taps past the last
// multiple of 32 are added in turn.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace velmora {

// Storage on cache-line boundaries, so that vector loads of a kernel never
// straddle two lines.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
  template <typename U>
  bool operator==(const CacheLineAllocator<U>&) const {
    return true;
  }
};

using KernelStorage = std::vector<float, CacheLineAllocator<float>>;

// A run of outputs of the converter whose kernels repeat with a period:
// output i = phase + round × period, phase < period, weighs the `taps` samples
// from inputs[phase] + round × advance with kernels[phase].
struct DotRun {
  const float* const* kernels;  // min(period, count) of them
  const float* const* inputs;   // min(period, count) of them
  std::size_t advance;          // input samples between outputs a period apart
  std::size_t count;
  std::size_t period;
  std::size_t taps;
};

// Writes output i of the run to out[i].
using DotBatch = void (*)(const DotRun& run, float* out);

struct DotBatchCode {
  std::string_view name;
  DotBatch run;
};

// The versions this processor runs, the portable one first and the fastest
// last. They give the same sums to the bit.
std::vector<DotBatchCode> dot_batch_codes();

DotBatch fastest_dot_batch();

}  // namespace velmora
