#include "audio/resample_dot.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_DOT_AVX2 1
#endif

namespace velmora {

namespace {

// The converter's usual kernel length, for which the loops unroll fully.
constexpr std::size_t kUsualTaps = 128;
constexpr std::size_t kStride = 32;  // taps per round of the partial sums

// Four floats the compiler keeps in one vector register.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Accumulator a holds partial sums 4a to 4a + 3. The first round sets them
// instead of adding to zero, which differs only in the sign of a zero.
template <std::size_t Taps = 0>
float dot(const float* kernel, const float* input, std::size_t taps) {
  const std::size_t n = Taps != 0 ? Taps : taps;
  constexpr std::size_t kAccumulators = kStride / 4;
  Lanes acc[kAccumulators] = {};
  std::size_t j = 0;
  if (n >= kStride) {
    for (std::size_t a = 0; a < kAccumulators; ++a) acc[a] = load(kernel + 4 * a) * load(input + 4 * a);
    j = kStride;
  }
  for (; j + kStride <= n; j += kStride) {
    for (std::size_t a = 0; a < kAccumulators; ++a) {
      acc[a] += load(kernel + j + 4 * a) * load(input + j + 4 * a);
    }
  }
  const Lanes sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  float total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  for (; j < n; ++j) total += kernel[j] * input[j];
  return total;
}

void dot_batch_portable(const DotRun& run, float* out) {
  std::size_t phase = 0;
  std::size_t advanced = 0;
  for (std::size_t i = 0; i < run.count; ++i) {
    const float* kernel = run.kernels[phase];
    const float* input = run.inputs[phase] + advanced;
    out[i] = run.taps == kUsualTaps ? dot<kUsualTaps>(kernel, input, run.taps) : dot(kernel, input, run.taps);
    if (++phase == run.period) {
      phase = 0;
      advanced += run.advance;
    }
  }
}

#ifdef VELMORA_DOT_AVX2
#define VELMORA_AVX2 __attribute__((target("avx2")))

// Eight lanes at a time: accumulator q holds partial sums 8q to 8q + 7, the
// portable code's accumulators 2q and 2q + 1 in its low and high halves. No
// fused multiply-add: it would round differently from the portable code.
VELMORA_AVX2 __m128 join_halves(__m256 v) {
  return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

VELMORA_AVX2 float join_sums(const __m256* acc) {
  const __m128 sum = _mm_add_ps(_mm_add_ps(join_halves(acc[0]), join_halves(acc[1])),
                                _mm_add_ps(join_halves(acc[2]), join_halves(acc[3])));
  const __m128 pairs = _mm_hadd_ps(sum, sum);  // sum0 + sum1, sum2 + sum3
  return _mm_cvtss_f32(_mm_hadd_ps(pairs, pairs));
}

// `Outputs` dot products with one kernel side by side: the kernel is loaded
// once for all of them, and their work overlaps. Their inputs are `advance`
// samples apart, and their outputs `stride` places.
template <std::size_t Outputs, std::size_t Taps = 0>
VELMORA_AVX2 void dot_avx2(const float* kernel, const float* first_input, std::size_t advance, float* out,
                           std::size_t stride, std::size_t taps) {
  const std::size_t n = Taps != 0 ? Taps : taps;
  constexpr std::size_t kAccumulators = kStride / 8;
  const float* input[Outputs];
  for (std::size_t o = 0; o < Outputs; ++o) input[o] = first_input + o * advance;
  __m256 acc[Outputs][kAccumulators];
  for (auto& output : acc) {
    for (auto& a : output) a = _mm256_setzero_ps();
  }
  std::size_t j = 0;
  if (n >= kStride) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kAccumulators; ++q) {
      const __m256 k = _mm256_loadu_ps(kernel + 8 * q);
#pragma GCC unroll 4
      for (std::size_t o = 0; o < Outputs; ++o) {
        acc[o][q] = _mm256_mul_ps(k, _mm256_loadu_ps(input[o] + 8 * q));
      }
    }
    j = kStride;
  }
#pragma GCC unroll 4
  for (; j + kStride <= n; j += kStride) {
#pragma GCC unroll 4
    for (std::size_t q = 0; q < kAccumulators; ++q) {
      const __m256 k = _mm256_loadu_ps(kernel + j + 8 * q);
#pragma GCC unroll 4
      for (std::size_t o = 0; o < Outputs; ++o) {
        acc[o][q] = _mm256_add_ps(acc[o][q], _mm256_mul_ps(k, _mm256_loadu_ps(input[o] + j + 8 * q)));
      }
    }
  }
  for (std::size_t o = 0; o < Outputs; ++o) {
    float total = join_sums(acc[o]);
    for (std::size_t t = j; t < n; ++t) total += kernel[t] * input[o][t];
    out[o * stride] = total;
  }
}

// The outputs of one phase, i, i + period, i + 2 period and so on, share a
// kernel: they go three at a time, as many as the registers hold.
template <std::size_t Taps = 0>
VELMORA_AVX2 void dot_batch_avx2_of(const DotRun& run, float* out) {
  const std::size_t period = run.period;
  const std::size_t phases = period < run.count ? period : run.count;
  for (std::size_t phase = 0; phase < phases; ++phase) {
    const float* kernel = run.kernels[phase];
    const float* input = run.inputs[phase];
    std::size_t i = phase;
    for (; i + 2 * period < run.count; i += 3 * period, input += 3 * run.advance) {
      dot_avx2<3, Taps>(kernel, input, run.advance, out + i, period, run.taps);
    }
    if (i + period < run.count) {
      dot_avx2<2, Taps>(kernel, input, run.advance, out + i, period, run.taps);
    } else if (i < run.count) {
      dot_avx2<1, Taps>(kernel, input, run.advance, out + i, period, run.taps);
    }
  }
}

VELMORA_AVX2 void dot_batch_avx2(const DotRun& run, float* out) {
  if (run.taps == kUsualTaps) return dot_batch_avx2_of<kUsualTaps>(run, out);
  dot_batch_avx2_of(run, out);
}
#endif

}  // namespace

std::vector<DotBatchCode> dot_batch_codes() {
  std::vector<DotBatchCode> codes{{"portable", dot_batch_portable}};
#ifdef VELMORA_DOT_AVX2
  if (__builtin_cpu_supports("avx2")) codes.push_back({"avx2", dot_batch_avx2});
#endif
  return codes;
}

DotBatch fastest_dot_batch() { return dot_batch_codes().back().run; }

}  // namespace velmora
