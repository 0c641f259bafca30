/*
 * Checks two routines against CPython run as an oracle: float_hash, which must give the unsigned
 * 64-bit form of Python's hash of a double, and order_snap_candidates, which must match building a
 * Python set from up to three candidates and stable-sorting it by distance to a reference. Each
 * oracle test writes its inputs as exact hex floats, runs a short script through python3, and
 * compares bit patterns line by line, skipping when python3 cannot run. Fixed tables cover zeros,
 * NaNs, ties, duplicates and the size limit without Python.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "exact/domains/snap_order.hpp"
#include "support/errors.hpp"
#include "test_bits.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// %a prints the exact binary value, so Python's float.fromhex reads back the same double and
// failure messages show every bit.
std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Copies the SnapOrder range into a vector so results can be sized and indexed.
std::vector<double> order(std::vector<double> cands, double ref) {
  SnapOrder o = order_snap_candidates(cands, ref);
  return {o.begin(), o.end()};
}

// Runs a Python script on one input file and returns its standard output, or none when no
// python3 can be run.
std::optional<std::string> run_python(const std::string& script, const std::string& input) {
  namespace fs = std::filesystem;
  // The process id plus a random number keeps runs that happen at once from sharing a directory.
  const fs::path dir = fs::temp_directory_path() / ("vorqel_snap_" + std::to_string(::getpid()) +
                                                    "_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // Each stream is a temporary that closes, and so flushes, at the end of its own statement,
  // before python3 is started.
  std::ofstream(dir / "oracle.py") << script;
  std::ofstream(dir / "input.txt") << input;
  // Both paths are single-quoted for the shell, and stderr is dropped so only the script's prints
  // reach the output.
  const std::string cmd = "python3 '" + (dir / "oracle.py").string() + "' '" +
                          (dir / "input.txt").string() + "' 2>/dev/null";
  std::string out;
  int status = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose yields the command's wait status; any nonzero one, including the script itself
    // failing, gives no output and so a skipped test.
    status = ::pclose(p);
  }
  // The directory is removed whether or not the run worked.
  fs::remove_all(dir);
  if (status != 0) return std::nullopt;
  return out;
}

// Values that stress the hash: both zeros, subnormals, extreme and mid exponents, integers
// around 2^61 (the modulus), negatives whose hash would be -1, and the infinities.
std::vector<double> hash_probes() {
  std::vector<double> v{0.0,
                        -0.0,
                        kInf,
                        -kInf,
                        0.5,
                        1.5,
                        0.1,
                        -1.0,
                        -2.0,
                        1e-310,
                        5e-324,
                        -5e-324,
                        std::numeric_limits<double>::min(),
                        std::numeric_limits<double>::max(),
                        -std::numeric_limits<double>::max(),
                        std::ldexp(1.0, 61),
                        std::ldexp(1.0, 61) - 256,
                        std::ldexp(1.0, 62),
                        std::ldexp(1.0, 122),
                        std::ldexp(1.0, -61),
                        std::ldexp(1.0, -62),
                        std::ldexp(1.0, -1074),
                        std::ldexp(1.0, 1023),
                        2305843009213693950.0,
                        -2305843009213693952.0};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 3000; ++i) {
    double d;
    switch (i % 4) {
      case 0:  // any bit pattern but NaN
        // Random 64 bits reinterpreted as a double; NaN patterns are redrawn, leaving NaN to the
        // KnownValues table.
        do d = std::bit_cast<double>(rng());
        while (std::isnan(d));
        break;
      case 1:  // small integers and halves
        // rng() % 2001 - 1000 spans -1000 to 1000, and halving gives -500 to 500 in steps of 0.5.
        d = static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 2;
        break;
      case 2:  // subnormals
        // The mask keeps the sign and mantissa bits and clears the exponent, giving a subnormal or
        // a signed zero.
        d = std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);
        break;
      default:  // exponents near the rotation period
        // A mantissa in [1, 2) in steps of 1/1024, scaled by 2^-200 up to 2^199, then given a
        // random sign.
        d = std::ldexp(1.0 + static_cast<double>(rng() % 1024) / 1024,
                       static_cast<int>(rng() % 400) - 200);
        if (rng() % 2) d = -d;
    }
    v.push_back(d);
  }
  return v;
}

}  // namespace

TEST(FloatHash, KnownValues) {
  struct Case {
    double v;
    std::uint64_t h;
  };
  // -1.0 and -2.0 share the unsigned form of -2, since a hash of -1 is replaced by -2; both zeros
  // and NaNs of either sign expect 0.
  const Case cases[] = {
      {0.5, 1152921504606846976ull},
      {1.5, 1152921504606846977ull},
      {0.1, 230584300921369408ull},
      {std::ldexp(1.0, 61), 1},
      {-1.0, ~std::uint64_t{1}},
      {-2.0, ~std::uint64_t{1}},
      {kInf, 314159},
      {-kInf, std::uint64_t{0} - 314159},
      {1e-310, 615709907932414099ull},
      {0.0, 0},
      {-0.0, 0},
      {kNan, 0},
      {-kNan, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(float_hash(c.v), c.h) << hex(c.v);
}

TEST(FloatHash, MatchesCPython) {
  const std::vector<double> probes = hash_probes();
  std::string input;
  for (double d : probes) input += hex(d) + "\n";
  // Masking with 2^64 - 1 turns Python's signed hash into the unsigned value float_hash returns,
  // so -2 prints as 18446744073709551614.
  auto out = run_python(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    print(hash(float.fromhex(line.strip())) & 0xFFFFFFFFFFFFFFFF)\n",
      input);
  if (!out) GTEST_SKIP() << "python3 not available";
  std::istringstream in(*out);
  for (double d : probes) {
    std::uint64_t expected = 0;
    // Fails instead of reading past the end when Python printed fewer lines than there are probes.
    ASSERT_TRUE(in >> expected);
    EXPECT_EQ(float_hash(d), expected) << hex(d);
  }
}

TEST(SnapOrder, Examples) {
  struct Case {
    std::vector<double> cands;
    double ref;
    std::vector<double> expected;
  };
  // Ties keep the set's iteration order: 8.0 falls in slot 0 and 7.0 in slot 7 of the 8-slot
  // table, so 8.0 comes first, while 6.0 and 7.0 keep slot order; -1.0 hashes to -2, slot 6, so it
  // follows 0.0. The duplicate 3.0 is dropped, leaving two entries.
  const Case cases[] = {
      {{7.0, 8.0}, 7.5, {8.0, 7.0}},
      {{6.0, 7.0}, 6.5, {6.0, 7.0}},
      {{-1.0, 0.0}, -0.5, {0.0, -1.0}},
      {{-1.0, -3.0, 1.0}, 0.0, {1.0, -1.0, -3.0}},
      {{16.0, 8.0, 24.0}, 20.0, {16.0, 24.0, 8.0}},
      {{0.0, -0.5, 0.5}, 0.25, {0.0, 0.5, -0.5}},
      {{3.0, 3.0, 4.0}, 3.2, {3.0, 4.0}},
      {{0.0, 64.0, 2.0}, 100.0, {64.0, 2.0, 0.0}},
      // A NaN distance keeps its place while the others are sorted around it.
      {{1.0, kNan, 3.0}, 4.0, {kNan, 3.0, 1.0}},
  };
  for (const Case& c : cases) {
    auto got = order(c.cands, c.ref);
    ASSERT_EQ(got.size(), c.expected.size());
    // Bit patterns are compared so that -0.0, 0.0 and different NaN payloads count as different.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(c.expected[i]));
  }
  // The first zero of either sign stays.
  EXPECT_EQ(bits(order({-0.0, 0.0, 1.0}, 0.0)[0]), bits(-0.0));
  // NaNs are never equal, all hash to 0, and take slots 0, 1 and 6 in input order.
  const double n1 = std::bit_cast<double>(0x7FF8000000000001ull);
  const double n2 = std::bit_cast<double>(0x7FF8000000000002ull);
  const double n3 = std::bit_cast<double>(0x7FF8000000000003ull);
  auto nans = order({n1, n2, n3}, 1.0);
  ASSERT_EQ(nans.size(), 3u);
  EXPECT_EQ(bits(nans[0]), bits(n1));
  EXPECT_EQ(bits(nans[1]), bits(n2));
  EXPECT_EQ(bits(nans[2]), bits(n3));
  EXPECT_TRUE(order({}, 0.0).empty());
  // Three candidates are accepted in the cases above; a fourth raises InternalError.
  EXPECT_THROW(order({1, 2, 3, 4}, 0.0), InternalError);
}

// Candidates as build_domains forms them (floor and ceiling, or a grid point and its two
// neighbours), plus values picked to collide in the 8-slot table or tie in distance.
TEST(SnapOrder, MatchesCPythonSetThenStableSort) {
  std::mt19937_64 rng(5);
  const double pool[] = {0.0,
                         -0.0,
                         1.0,
                         -1.0,
                         2.0,
                         -2.0,
                         3.0,
                         8.0,
                         16.0,
                         24.0,
                         64.0,
                         0.5,
                         -0.5,
                         0.25,
                         1e-310,
                         7.0,
                         1e300,
                         -1e300,
                         kInf,
                         -kInf,
                         std::ldexp(1.0, 61),
                         std::ldexp(1.0, 61) + 512,
                         2305843009213693951.0};
  std::vector<std::pair<std::vector<double>, double>> cases;
  for (int i = 0; i < 3000; ++i) {
    std::vector<double> c;
    double ref;
    if (i % 3 == 0) {  // a grid point and its neighbours around a reference
      const double step = std::array{0.5, 1.0, 8.0, 0.1, 3.0, 1e-300}[rng() % 6];
      const double anchor = std::array{0.0, 0.25, -1.0, 5.0}[rng() % 4];
      const double k = static_cast<double>(static_cast<std::int64_t>(rng() % 41) - 20);
      // ref lies 0, 1/4, 1/2, 3/4 or a whole step past grid point k, so exact hits and half-step
      // ties both occur; anchor 0, step 1, k 3 and offset 2/4 give 3.5.
      ref = anchor + k * step + step * static_cast<double>(rng() % 5) / 4;
      // kk is the grid index nearest ref; the nearest point is listed before its lower and upper
      // neighbours.
      const double kk = std::round((ref - anchor) / step);
      c = {anchor + kk * step, anchor + (kk - 1) * step, anchor + (kk + 1) * step};
    } else if (i % 3 == 1) {  // floor and ceiling
      // Quarters from -250 to 250; when ref is whole, floor and ceiling are one value and the set
      // keeps it once.
      ref = static_cast<double>(static_cast<std::int64_t>(rng() % 2001) - 1000) / 4;
      c = {std::floor(ref), std::ceil(ref)};
    } else {
      for (int k = 0, n = 2 + static_cast<int>(rng() % 2); k < n; ++k) {
        // One draw in four triples a pool value, reaching values such as 9.0 that the pool lacks.
        c.push_back(pool[rng() % std::size(pool)] * (rng() % 4 == 0 ? 3.0 : 1.0));
      }
      // ref is usually the midpoint of the first two candidates, which puts them at equal distance
      // and forces a tie.
      ref = rng() % 4 == 0 ? pool[rng() % std::size(pool)] : c[0] / 2 + c[1] / 2;
    }
    // CPython hashes NaN by identity, so NaN keys and NaN distances are left to the table above.
    bool nan_free = !std::isnan(ref);
    // fabs(x - ref) is NaN when x and ref are infinities of the same sign.
    for (double x : c) nan_free = nan_free && !std::isnan(x) && !std::isnan(std::fabs(x - ref));
    if (nan_free) cases.emplace_back(c, ref);
  }
  // Each line holds ref followed by the candidates, all in %a form.
  std::string input;
  for (const auto& [c, ref] : cases) {
    input += hex(ref);
    for (double x : c) {
      input += ' ';
      input += hex(x);
    }
    input += "\n";
  }
  auto out = run_python(
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    ref, *c = [float.fromhex(t) for t in line.split()]\n"
      "    print(' '.join(x.hex() for x in sorted(set(c), key=lambda x: abs(x - ref))))\n",
      input);
  if (!out) GTEST_SKIP() << "python3 not available";
  std::istringstream in(*out);
  std::string line;
  for (const auto& [c, ref] : cases) {
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream words(line);
    std::vector<std::uint64_t> expected;
    // strtod reads the hex and inf forms that float.hex prints, giving exact doubles.
    for (std::string w; words >> w;) expected.push_back(bits(std::strtod(w.c_str(), nullptr)));
    std::vector<std::uint64_t> got;
    for (double x : order(c, ref)) got.push_back(bits(x));
    // Compares bit patterns, so which zero the set kept also matters.
    EXPECT_EQ(got, expected) << line << " for reference " << hex(ref);
  }
}
