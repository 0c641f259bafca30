#include <gtest/gtest.h>

#include <cmath>

#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

// One stump on feature 0 at threshold 1.0, leaves -1 and +1.
Ensemble stump(bool is_lt) {
  auto r = build_ensemble({0, -1, -1}, {1.0, 0, 0}, {is_lt, 0, 0}, {1, 0, 0}, {1, 0, 0},
                          {2, 0, 0}, {0, -1.0, 1.0}, {0}, 0.5, 0, 1);
  return std::move(std::get<Ensemble>(r));
}

}  // namespace

TEST(Ensemble, ThresholdAndMissingRouting) {
  const double nan = std::nan("");
  EXPECT_EQ(raw_score_row(stump(true), std::vector<double>{1.0}), 1.5);
  EXPECT_EQ(raw_score_row(stump(false), std::vector<double>{1.0}), -0.5);
  EXPECT_EQ(raw_score_row(stump(true), std::vector<double>{nan}), -0.5);
}

TEST(Ensemble, RefusesCycles) {
  // Node 0 -> 1 -> 0.
  auto r = build_ensemble({0, 0, -1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 2, 0},
                          {0, 0, 0}, {0}, 0, 0, 1);
  ASSERT_TRUE(is_error(r));
  EXPECT_EQ(std::get<ErrorText>(r).text, "node 0: child links form a cycle");
}

TEST(Ensemble, ShortRowThrows) {
  EXPECT_THROW(raw_score_row(stump(true), std::vector<double>{}), InternalError);
}
