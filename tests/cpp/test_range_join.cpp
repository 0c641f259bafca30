// What the walks rely on of the two range joins, over every grouping of three parts whose ends
// are signed zeros, infinities and NaNs of either sign. The region walks fold leaves one by one
// where a memo joins a whole subtree, so NanWinsJoin must not depend on the grouping, NaN
// included. A leaf table stands for a KeepLeftJoin walk where no leaf is NaN, so there the join
// must give the first least and the first greatest end, whatever the grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ir/range_join.hpp"
#include "test_bits.hpp"

using namespace vorqel;
using vorqel::testing_bits::bits;

namespace {

struct Part {
  double lo, hi;
};

template <class Join>
Part join(const Part& left, const Part& right) {
  return {Join::lo(left.lo, right.lo), Join::hi(left.hi, right.hi)};
}

bool same(const Part& a, const Part& b) {
  return bits(a.lo) == bits(b.lo) && bits(a.hi) == bits(b.hi);
}

bool has_nan(const Part& r) {
  return std::isnan(r.lo) || std::isnan(r.hi);
}

TEST(RangeJoin, GroupingOfThreeParts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double ends[] = {-inf, -1.0, -0.0, 0.0, 1.0, inf, nan, -nan};
  std::vector<Part> parts;
  for (double lo : ends) {
    for (double hi : ends) parts.push_back({lo, hi});
  }
  for (const Part& a : parts) {
    for (const Part& b : parts) {
      for (const Part& c : parts) {
        const Part left = join<NanWinsJoin>(join<NanWinsJoin>(a, b), c);
        ASSERT_TRUE(same(left, join<NanWinsJoin>(a, join<NanWinsJoin>(b, c))))
            << a.lo << " " << a.hi << " | " << b.lo << " " << b.hi << " | " << c.lo << " " << c.hi;
        if (has_nan(a) || has_nan(b) || has_nan(c)) continue;
        // min_element and max_element keep the first of equal elements, as the walks do.
        const double lows[] = {a.lo, b.lo, c.lo};
        const double highs[] = {a.hi, b.hi, c.hi};
        const Part first{*std::min_element(lows, lows + 3), *std::max_element(highs, highs + 3)};
        ASSERT_TRUE(same(join<KeepLeftJoin>(join<KeepLeftJoin>(a, b), c), first));
        ASSERT_TRUE(same(join<KeepLeftJoin>(a, join<KeepLeftJoin>(b, c)), first));
        ASSERT_TRUE(same(left, first));
      }
    }
  }
  // With a NaN the exact search's join depends on the grouping: trees with a NaN leaf are walked.
  const Part one{1.0, 1.0}, none{nan, nan}, zero{0.0, 0.0};
  EXPECT_FALSE(same(join<KeepLeftJoin>(join<KeepLeftJoin>(one, none), zero),
                    join<KeepLeftJoin>(one, join<KeepLeftJoin>(none, zero))));
}

}  // namespace
