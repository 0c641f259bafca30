// The genetic search's random source: a 128-bit multiplicative congruential generator with
// XSL-RR output, seeded from 64 bits through a 32-bit PCG stream, plus the four draws the
// search makes and the mutation of one gene. Every draw consumes whole outputs (never part of
// one, none saved for later), so a seeded search repeats bit for bit whatever thread runs it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorqel {

// state = high * 2^64 + low; always odd.
struct GeneticRng {
  std::uint64_t low = 1;
  std::uint64_t high = 0;
};

inline constexpr std::uint64_t kRngMulHigh = 0x2360ED051FC65DA4ULL;
inline constexpr std::uint64_t kRngMulLow = 0x4385DF649FCCF645ULL;

// Ziggurat of the standard normal, 256 layers: x[0..256] and f[i] = exp(-x[i]^2 / 2).
inline constexpr double kZigguratR = 3.654152885361009;
extern const double kZigguratX[257];
extern const double kZigguratF[257];

GeneticRng rng_from_seed(std::uint64_t seed);
// 16 fresh bytes from the operating system; unseeded runs are not reproducible.
GeneticRng rng_from_thread();
// The state read little-endian from 16 bytes (low half first), made odd.
GeneticRng rng_from_bytes(const std::uint8_t (&bytes)[16]);

// One step, then the output of the new state.
inline std::uint64_t next_output(GeneticRng& rng) {
  using u128 = unsigned __int128;
  constexpr u128 mul = (static_cast<u128>(kRngMulHigh) << 64) | kRngMulLow;
  u128 s = ((static_cast<u128>(rng.high) << 64) | rng.low) * mul;
  rng.low = static_cast<std::uint64_t>(s);
  rng.high = static_cast<std::uint64_t>(s >> 64);
  return std::rotr(rng.high ^ rng.low, static_cast<int>(rng.high >> 58));
}

// The next out.size() outputs, as that many next_output calls would give them. Four
// interleaved chains (each stepping by M^4) break the serial dependency of the multiplies.
void fill_outputs(GeneticRng& rng, std::span<std::uint64_t> out);

// A multiple of 2^-53 in [0, 1); one output.
inline double unit_of(std::uint64_t output) {
  return static_cast<double>(output >> 11) * 0x1.0p-53;
}
inline double uniform_unit(GeneticRng& rng) {
  return unit_of(next_output(rng));
}

// An index in [lo, hi) by one widening multiply and at most one correction output (no
// rejection loop). hi <= lo throws InternalError.
std::size_t uniform_index(GeneticRng& rng, std::size_t lo, std::size_t hi);

// A value in (0, 1); one output. Used by the ziggurat tail.
double open_unit(GeneticRng& rng);

// A standard normal value; one or more outputs.
double gaussian_draw(GeneticRng& rng);

// The new value of one feature: missing (when allowed), a candidate, or a Gaussian step of
// scale sigma from the current value.
double mutate_gene(GeneticRng& rng, double current, std::span<const double> candidates,
                   double sigma, bool missing_ok, bool categorical);

}  // namespace vorqel
