/*
 * Carries out the generator declared beside it: each step multiplies the 128-bit state by a fixed
 * odd constant modulo 2^128, and each output is derived from the new state. Seeding sets that
 * state from a 64-bit seed, from 16 given bytes or from the operating system, and always makes it
 * odd. The draws are built on next_output, and mutate_gene combines them into one change of a
 * gene.
 */
#include "ga/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "support/errors.hpp"

namespace vorqel {

namespace {

constexpr std::uint64_t kSeedMul = 6364136223846793005ULL;
constexpr std::uint64_t kSeedInc = 11634580027462260723ULL;

// Puts the top 52 bits of an output in the mantissa under a fixed exponent field: 0x3FF gives [1,
// 2), 0x400 gives [2, 4).
double with_mantissa(std::uint64_t bits, std::uint64_t exponent_bits) {
  return std::bit_cast<double>((bits >> 12) | (exponent_bits << 52));
}

using u128 = unsigned __int128;

constexpr u128 kMul = (static_cast<u128>(kRngMulHigh) << 64) | kRngMulLow;
// Powers of the multiplier modulo 2^128, so one multiply advances a state by two, three or four
// steps.
constexpr u128 kMul2 = kMul * kMul;
constexpr u128 kMul3 = kMul2 * kMul;
constexpr u128 kMul4 = kMul2 * kMul2;

// The two halves are xored, then rotated right by the top six bits of the state.
std::uint64_t output_of(u128 s) {
  const auto high = static_cast<std::uint64_t>(s >> 64);
  return std::rotr(high ^ static_cast<std::uint64_t>(s), static_cast<int>(high >> 58));
}

}  // namespace

void fill_outputs(GeneticRng& rng, std::span<std::uint64_t> out) {
  u128 cur = (static_cast<u128>(rng.high) << 64) | rng.low;  // state after k steps
  // a to d hold the states after one to four steps. cur keeps the state after the last full group,
  // so the tail goes on from there; with six outputs, the group gives steps 1 to 4 and the tail
  // gives steps 5 and 6.
  u128 a = cur * kMul, b = cur * kMul2, c = cur * kMul3, d = cur * kMul4;
  std::size_t k = 0;
  for (; k + 4 <= out.size(); k += 4) {
    out[k] = output_of(a);
    out[k + 1] = output_of(b);
    out[k + 2] = output_of(c);
    out[k + 3] = output_of(d);
    cur = d;
    a *= kMul4;
    b *= kMul4;
    c *= kMul4;
    d *= kMul4;
  }
  for (; k < out.size(); ++k) {
    cur *= kMul;
    out[k] = output_of(cur);
  }
  rng.low = static_cast<std::uint64_t>(cur);
  rng.high = static_cast<std::uint64_t>(cur >> 64);
}

GeneticRng rng_from_seed(std::uint64_t seed) {
  std::uint64_t s = seed;
  std::uint32_t out[4];
  for (auto& o : out) {
    s = s * kSeedMul + kSeedInc;  // step first: the seed itself is never output
    auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    o = std::rotr(xorshifted, static_cast<int>(s >> 59));
  }
  GeneticRng rng;
  // An odd multiplier maps odd states to odd states, so this keeps the invariant of GeneticRng.
  rng.low = (static_cast<std::uint64_t>(out[1]) << 32 | out[0]) | 1;
  rng.high = static_cast<std::uint64_t>(out[3]) << 32 | out[2];
  return rng;
}

GeneticRng rng_from_bytes(const std::uint8_t (&bytes)[16]) {
  GeneticRng rng;
  rng.low = 0;
  rng.high = 0;
  for (int i = 7; i >= 0; --i) {
    rng.low = rng.low << 8 | bytes[i];
    rng.high = rng.high << 8 | bytes[8 + i];
  }
  rng.low |= 1;
  return rng;
}

GeneticRng rng_from_thread() {
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // Short reads are added up, and an interrupted call is retried until all 16 bytes have
    // arrived.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw InternalError("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return rng_from_bytes(bytes);
}

std::size_t uniform_index(GeneticRng& rng, std::size_t lo, std::size_t hi) {
  if (hi <= lo) throw InternalError("cannot sample empty range");
  const std::uint64_t r = hi - lo;
  // Here r fits in 32 bits. The high word of the product is the index and the low word t a
  // fraction. A second output is drawn only when t is near enough to the top that it could carry:
  // with r = 3, t = 2^32 - 1 draws one and t = 2^32 - 3 does not.
  if (hi < (std::uint64_t{1} << 32)) {
    const std::uint64_t m = (next_output(rng) & 0xFFFFFFFFu) * r;
    std::uint64_t q = m >> 32;
    const std::uint64_t t = m & 0xFFFFFFFFu;
    if (t > (std::uint64_t{1} << 32) - r) {
      const std::uint64_t y = next_output(rng) & 0xFFFFFFFFu;
      if (t + ((y * r) >> 32) >= (std::uint64_t{1} << 32)) ++q;
    }
    return lo + q;
  }
  using u128 = unsigned __int128;
  const u128 m = static_cast<u128>(next_output(rng)) * r;
  std::uint64_t q = static_cast<std::uint64_t>(m >> 64);
  const auto t = static_cast<std::uint64_t>(m);
  if (t > 0 - r) {  // 2^64 - r
    const auto c = static_cast<std::uint64_t>((static_cast<u128>(next_output(rng)) * r) >> 64);
    if (t + c < t) ++q;
  }
  return lo + q;
}

double open_unit(GeneticRng& rng) {
  // A zero mantissa gives 2^-53 and the largest gives 1 - 2^-53, so neither end of the range is
  // returned.
  return with_mantissa(next_output(rng), 0x3FF) - 0.9999999999999999;
}

double gaussian_draw(GeneticRng& rng) {
  const double* x = kZigguratX;
  const double* f = kZigguratF;
  for (;;) {
    const std::uint64_t bits = next_output(rng);
    // The low eight bits pick the layer and bits 12 and up form the mantissa, so one output
    // supplies both without overlap; u lies in [-1, 1).
    const std::size_t i = bits & 0xFF;
    const double u = with_mantissa(bits, 0x400) - 3.0;
    const double z = u * x[i];
    if (std::fabs(z) < x[i + 1]) return z;
    // Layer 0 samples the tail beyond kZigguratR from two logarithms, retried until a^2 <= -2b,
    // and takes its sign from u.
    if (i == 0) {
      double a, b;
      do {
        a = std::log(open_unit(rng)) / kZigguratR;
        b = std::log(open_unit(rng));
      } while (a * a > -2.0 * b);
      return u < 0 ? a - kZigguratR : kZigguratR - a;
    }
    const double w = uniform_unit(rng);
    // Wedge test: accept when the density at z lies above a uniform point between f[i+1] and f[i];
    // otherwise draw again.
    if (std::exp(z * z * (-0.5)) > f[i + 1] + w * (f[i] - f[i + 1])) return z;
  }
}

double mutate_gene(GeneticRng& rng, double current, std::span<const double> candidates,
                   double sigma, bool missing_ok, bool categorical) {
  // One draw u picks the branch. Below 0.15 gives missing when that is allowed, and below 0.6
  // gives a candidate, so that share is 0.45 when missing is allowed. A categorical feature takes
  // a candidate whenever it is not made missing.
  const double u = uniform_unit(rng);
  if (missing_ok && u < 0.15) return std::numeric_limits<double>::quiet_NaN();
  if (!candidates.empty() && (categorical || u < 0.6))
    return candidates[uniform_index(rng, 0, candidates.size())];
  // A categorical feature with no candidates keeps its value and never takes a Gaussian step.
  if (candidates.empty() && categorical) return current;
  const double c = std::isnan(current) ? 0.0 : current;
  const double s = sigma > 1e-9 ? sigma : 1e-9;  // NaN, zero and negative scales alike
  return c + s * gaussian_draw(rng);
}

}  // namespace vorqel
