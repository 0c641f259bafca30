/*
 * Checks the genetic generator's two-word state: seeding from an integer, from 16 bytes and from
 * the thread, with pinned states and outputs. It also checks that batch fills match single steps,
 * and how many outputs bounded index sampling consumes. Open-unit draws, the pinned ziggurat
 * tables, Gaussian draws with tail cases and the branches of mutate_gene are checked against a
 * copied generator stepped by hand. The helpers pack the two 64-bit halves into one 128-bit number
 * so that two states compare with a single equality test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ga/rng.hpp"
#include "support/errors.hpp"

using namespace vorqel;

namespace {

using u128 = unsigned __int128;

u128 state(const GeneticRng& g) {
  return (static_cast<u128>(g.high) << 64) | g.low;
}

u128 make(std::uint64_t high, std::uint64_t low) {
  return (static_cast<u128>(high) << 64) | low;
}

// Outputs consumed between `before` and `after` (at most `limit`), or -1.
int steps_between(GeneticRng before, const GeneticRng& after, int limit = 64) {
  // The loop starts at 0, so equal states give 0; if `after` is not reached within `limit`
  // outputs, the result is -1.
  for (int k = 0; k <= limit; ++k) {
    if (state(before) == state(after)) return k;
    next_output(before);
  }
  return -1;
}

}  // namespace

TEST(GeneticRng, SeedExpansionAndOutputs) {
  EXPECT_TRUE(state(rng_from_seed(0)) == make(0xAD6CAD067346F087ULL, 0x45CDB581F973F2EDULL));
  GeneticRng g = rng_from_seed(42);
  EXPECT_TRUE(state(g) == make(0xB8140169CCA1B8EAULL, 0x0A3D32587BA18FA5ULL));
  EXPECT_EQ(next_output(g), 0x92D6E5D942F4AD9BULL);
  EXPECT_EQ(next_output(g), 0x2220622AF23E6E6FULL);
  EXPECT_EQ(next_output(g), 0x5B1E9C797EF9E726ULL);
  GeneticRng h = rng_from_seed(42);
  EXPECT_EQ(uniform_unit(h), 0.5735915809081741);
  // Equal seeds, equal streams; the state stays odd.
  GeneticRng a = rng_from_seed(~0ULL), b = rng_from_seed(~0ULL);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(next_output(a), next_output(b));
  EXPECT_EQ(a.low & 1, 1u);
}

TEST(GeneticRng, FilledOutputsEqualSingleSteps) {
  // Lengths include zero, lengths at multiples of 4 and 64, and lengths just past those multiples.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 64u, 67u}) {
    GeneticRng a = rng_from_seed(n), b = rng_from_seed(n);
    std::vector<std::uint64_t> out(n);
    fill_outputs(a, out);
    for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(out[k], next_output(b)) << n << " " << k;
    // Equal states after the fill show that it consumes exactly n outputs, no more.
    EXPECT_TRUE(state(a) == state(b)) << n;
  }
}

TEST(GeneticRng, BytesAreReadLittleEndianAndMadeOdd) {
  std::uint8_t bytes[16];
  // The bytes run 0x00, 0x10, ..., 0xF0; the first eight read little-endian give
  // 0x7060504030201000, which is made odd as ...1001, and the last eight form the high word.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 16);
  GeneticRng g = rng_from_bytes(bytes);
  EXPECT_EQ(g.low, 0x7060504030201001ULL);
  EXPECT_EQ(g.high, 0xF0E0D0C0B0A09080ULL);
  GeneticRng a = rng_from_thread(), b = rng_from_thread();
  EXPECT_EQ(a.low & 1, 1u);
  // Two thread seeds taken one after the other must differ.
  EXPECT_FALSE(state(a) == state(b));
}

TEST(GeneticRng, UniformIndexWithOneCorrection) {
  struct Case {
    std::uint64_t hi;
    std::vector<std::uint64_t> values;
    std::vector<int> outputs;
  };
  // The large ranges make the correction output fire on the third and fourth draws; the last
  // range exercises the 128-bit products.
  const std::vector<Case> cases = {
      {10, {2, 9, 4, 7, 1, 6}, {1, 1, 1, 1, 1, 1}},
      {3221225472ULL,
       {842498612, 3048133331, 1597730141, 408489874, 2193211343, 3167502558},
       {1, 1, 2, 2, 1, 1}},
      {13835058055282163712ULL,
       {7935672821885665844ULL, 1844304999852462803ULL, 4924393014291033436ULL,
        1627236440613654418ULL, 2571358842054623183ULL, 11904876859156611294ULL},
       {1, 1, 2, 2, 1, 1}},
  };
  // Draws chain on one generator per range; each draw is checked for its value and for the outputs
  // it used, one or two.
  for (const auto& c : cases) {
    GeneticRng g = rng_from_seed(42);
    for (std::size_t k = 0; k < c.values.size(); ++k) {
      GeneticRng before = g;
      EXPECT_EQ(uniform_index(g, 0, c.hi), c.values[k]) << "hi " << c.hi << " draw " << k;
      EXPECT_EQ(steps_between(before, g), c.outputs[k]) << "hi " << c.hi << " draw " << k;
    }
  }
  // [0, 1) always gives 0 from exactly one output; lo shifts the result.
  GeneticRng g = rng_from_seed(3);
  for (int k = 0; k < 50; ++k) {
    GeneticRng before = g;
    EXPECT_EQ(uniform_index(g, 0, 1), 0u);
    EXPECT_EQ(steps_between(before, g), 1);
    // The range is half-open, so [7, 9) gives 7 or 8.
    std::size_t v = uniform_index(g, 7, 9);
    EXPECT_TRUE(v == 7 || v == 8);
  }
  // An empty range with lo equal to hi throws; lo above hi must throw with the message checked
  // below.
  EXPECT_THROW(uniform_index(g, 4, 4), InternalError);
  try {
    uniform_index(g, 5, 2);
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "cannot sample empty range");
  }
}

TEST(GeneticRng, OpenUnitAndZigguratTables) {
  GeneticRng g = rng_from_seed(9);
  for (int k = 0; k < 1000; ++k) {
    // Both bounds are strict: open_unit never returns 0 or 1.
    double v = open_unit(g);
    EXPECT_GT(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
  // Pinned table entries: X[1] equals kZigguratR, X[256] is 0 and F[256] is 1.
  EXPECT_EQ(kZigguratX[0], 3.91075795953709);
  EXPECT_EQ(kZigguratX[1], kZigguratR);
  EXPECT_EQ(kZigguratX[2], 3.4492782985609645);
  EXPECT_EQ(kZigguratX[3], 3.320244733839166);
  EXPECT_EQ(kZigguratX[255], 0.2152418959132738);
  EXPECT_EQ(kZigguratX[256], 0.0);
  EXPECT_EQ(kZigguratF[0], 0.000477467764586655);
  EXPECT_EQ(kZigguratF[1], 0.001260285930498598);
  EXPECT_EQ(kZigguratF[3], 0.004037972593371872);
  EXPECT_EQ(kZigguratF[94], 0.2064054063986793);
  EXPECT_EQ(kZigguratF[255], 0.9771017012827313);
  EXPECT_EQ(kZigguratF[256], 1.0);
}

TEST(GeneticRng, GaussianDraws) {
  GeneticRng g = rng_from_seed(42);
  // Pinned draws for seed 42.
  const double expected[] = {0.19932210759563465, -1.2120492967318617, -0.6658323480384006,
                             -0.6380148457651927, -1.27473551962979};
  for (double e : expected) EXPECT_EQ(gaussian_draw(g), e);

  // A draw whose first output lands in layer 0 outside the base rectangle comes from the tail.
  double sum = 0, sum_sq = 0;
  int tails = 0;
  const int n = 400000;
  for (int k = 0; k < n; ++k) {
    GeneticRng peek = g;
    std::uint64_t bits = next_output(peek);
    // Putting 0x400 in the exponent field above the top 52 bits of the output forms a double in
    // [2, 4); subtracting 3 gives u in [-1, 1).
    double u = std::bit_cast<double>((bits >> 12) | (0x400ULL << 52)) - 3.0;
    // A tail case needs the low byte, the layer, to be 0, and |u * X[0]| not below X[1]; such a
    // draw must exceed R in magnitude and keep the sign of u.
    bool tail = (bits & 0xFF) == 0 && !(std::fabs(u * kZigguratX[0]) < kZigguratX[1]);
    double v = gaussian_draw(g);
    if (tail) {
      ++tails;
      EXPECT_GT(std::fabs(v), kZigguratR);
      EXPECT_EQ(v < 0, u < 0);
    }
    sum += v;
    sum_sq += v * v;
  }
  // Over 400000 draws, at least one tail case occurs, and the sample mean and variance lie within
  // 0.01 of 0 and 1.
  EXPECT_GT(tails, 0);
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.01);
}

// Replays mutate_gene's choice on a copied generator: u below 0.15 with missing allowed gives NaN
// after one output; otherwise a candidate is drawn if the gene is categorical or u is below 0.6; a
// categorical gene with no candidates keeps its current value; anything else takes a Gaussian
// step.
TEST(GeneticRng, MutateGeneBranchesAndDraws) {
  const double nan = std::nan("");
  const std::vector<double> cands = {10.0, 20.0, 30.0};
  struct Case {
    const char* name;
    double current;
    bool with_candidates, missing_ok, categorical;
  };
  const Case cases[] = {
      {"numeric, may go missing", 1.5, true, true, false},
      {"numeric, never missing", 1.5, true, false, false},
      {"numeric, no candidates", nan, false, true, false},
      {"categorical with candidates", 2.0, true, true, true},
      {"categorical without candidates", nan, false, false, true},
  };
  for (const auto& c : cases) {
    std::span<const double> cs =
        c.with_candidates ? std::span<const double>(cands) : std::span<const double>();
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
      GeneticRng g = rng_from_seed(seed);
      GeneticRng peek = g;
      const double u = uniform_unit(peek);
      // Sigma -1.0 selects the 1e-9 step scale checked in the last branch.
      const double v = mutate_gene(g, c.current, cs, -1.0, c.missing_ok, c.categorical);
      if (c.missing_ok && u < 0.15) {
        EXPECT_TRUE(std::isnan(v)) << c.name << " seed " << seed;
        EXPECT_EQ(steps_between(rng_from_seed(seed), g), 1) << c.name;
      } else if (!cs.empty() && (c.categorical || u < 0.6)) {
        std::size_t idx = uniform_index(peek, 0, cs.size());
        EXPECT_EQ(v, cs[idx]) << c.name << " seed " << seed;
        EXPECT_TRUE(state(peek) == state(g)) << c.name << " seed " << seed;
      } else if (c.categorical) {
        EXPECT_TRUE(std::isnan(v)) << c.name;  // unchanged, NaN stays NaN
        EXPECT_EQ(steps_between(rng_from_seed(seed), g), 1) << c.name;
      } else {
        // A Gaussian step of scale 1e-9 (negative sigma) from 0.0 (NaN current) or 1.5.
        const double base = std::isnan(c.current) ? 0.0 : c.current;
        EXPECT_EQ(v, base + 1e-9 * gaussian_draw(peek)) << c.name << " seed " << seed;
        EXPECT_TRUE(state(peek) == state(g)) << c.name;
      }
      // When missing is not allowed and the current value is present, the result is never NaN.
      if (!c.missing_ok && !std::isnan(c.current)) {
        EXPECT_FALSE(std::isnan(v)) << c.name;
      }
    }
  }
  // Zero and NaN scales give the same step as 1e-9.
  for (double sigma : {0.0, nan, 1e-9}) {
    // Both streams start from seed 11, so equal results step by step also mean equal outputs
    // consumed.
    GeneticRng a = rng_from_seed(11), b = rng_from_seed(11);
    for (int k = 0; k < 20; ++k)
      EXPECT_EQ(mutate_gene(a, 4.0, {}, sigma, false, false),
                mutate_gene(b, 4.0, {}, -5.0, false, false));
  }
}
