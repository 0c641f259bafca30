/*
 * Checks that the ensemble builder and the row scorers route rows by threshold, comparison rule,
 * category set and missing flag, and that the builder refuses malformed trees and set tables with
 * exact messages. Batch scoring, sequential and parallel, must match single-row scoring bit for
 * bit. Rows may be longer than the feature count but must hold every feature a visited split
 * reads.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <span>

#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

// One stump on feature 0 at threshold 1.0, leaves -1 and +1.
Ensemble stump(bool is_lt) {
  auto r = build_ensemble({0, -1, -1}, {1.0, 0, 0}, {is_lt, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, -1.0, 1.0}, {0}, 0.5, 0, 1);
  return std::move(std::get<Ensemble>(r));
}

}  // namespace

TEST(Ensemble, ThresholdAndMissingRouting) {
  const double nan = std::nan("");
  // Base 0.5: with x < 1 the value 1.0 goes right to +1 for 1.5; with x <= 1 it goes left to -1
  // for -0.5; NaN follows missing_left, set here, to -0.5.
  EXPECT_EQ(raw_score_row(stump(true), std::vector<double>{1.0}), 1.5);
  EXPECT_EQ(raw_score_row(stump(false), std::vector<double>{1.0}), -0.5);
  EXPECT_EQ(raw_score_row(stump(true), std::vector<double>{nan}), -0.5);
}

// Node 0 has children 1 and 2, and node 1 points back to node 0 as its left child.
TEST(Ensemble, RefusesCycles) {
  // Node 0 -> 1 -> 0.
  auto r = build_ensemble({0, 0, -1}, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 0, 0}, {2, 2, 0},
                          {0, 0, 0}, {0}, 0, 0, 1);
  ASSERT_TRUE(is_error(r));
  EXPECT_EQ(std::get<ErrorText>(r).text, "node 0: child links form a cycle");
}

TEST(Ensemble, ShortRowThrows) {
  // An empty row lacks feature 0, which the root split reads.
  EXPECT_THROW(raw_score_row(stump(true), std::vector<double>{}), InternalError);
}

namespace {

// Two trees over two features: a numeric split with both rules and a category-set split.
Ensemble mixed() {
  // Tree one splits feature 0 at x <= 0.5 with NaN going right, to leaves 0.1 and 0.2; tree two,
  // rooted at node 3, splits feature 1 with NaN going left, to leaves 0.3 and 0.7; base score
  // 0.25.
  auto r = build_ensemble({0, -1, -1, 1, -1, -1}, {0.5, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
                          {0, 0, 0, 1, 0, 0}, {1, 0, 0, 4, 0, 0}, {2, 0, 0, 5, 0, 0},
                          {0, 0.1, 0.2, 0, 0.3, 0.7}, {0, 3}, 0.25, 0, 2);
  // Only node 3 takes a set: word 0b1010 holds codes 1 and 3, and feature 1 has cardinality 4.
  auto a = attach_category_sets(std::move(std::get<Ensemble>(r)), {-1, -1, -1, 0, -1, -1}, {0, 1},
                                {0b1010}, {0, 4});
  return std::move(std::get<Ensemble>(a));
}

}  // namespace

TEST(Ensemble, BatchEqualsRowsInParallelAndSequence) {
  Ensemble e = mixed();
  const double nan = std::nan("");
  std::vector<double> data;
  for (int i = 0; i < 1000; ++i) {
    // Feature 0 is NaN every third row, else 0 to 1 in steps of 0.25; feature 1 is NaN every
    // seventh row and drops by 0.5 on multiples of 11, so some codes are not whole numbers.
    data.push_back(i % 3 == 0 ? nan : 0.25 * (i % 5));
    data.push_back(i % 7 == 0 ? nan : static_cast<double>(i % 6) - (i % 11 == 0 ? 0.5 : 0.0));
  }
  auto seq = raw_score_rows(e, data, 1000, false);
  auto par = raw_score_rows(e, data, 1000, true);
  ASSERT_EQ(seq.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) {
    double one = raw_score_row(e, std::span<const double>(data).subspan(2 * i, 2));
    // Comparing bits rather than values also catches differences in NaN payloads and in the sign
    // of zero.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(seq[i]), std::bit_cast<std::uint64_t>(one)) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(par[i]), std::bit_cast<std::uint64_t>(one)) << i;
  }
  EXPECT_TRUE(raw_score_rows(e, {}, 0, true).empty());
}

TEST(Ensemble, RowsMayBeLongerButNotShorterOnTheRoadTaken) {
  Ensemble e = mixed();
  // Codes 1 and 3 are in the set: left (0.3); NaN follows missing_left (left).
  EXPECT_EQ(raw_score_row(e, std::vector<double>{0.0, 3.0, 99.0}), (0.25 + 0.1) + 0.3);
  EXPECT_EQ(raw_score_row(e, std::vector<double>{1.0, std::nan("")}), (0.25 + 0.2) + 0.3);
  EXPECT_EQ(raw_score_row(e, std::vector<double>{1.0, 2.0}), (0.25 + 0.2) + 0.7);
  // Tree two reads feature 1, which this one-value row lacks.
  EXPECT_THROW(raw_score_row(e, std::vector<double>{1.0}), InternalError);
  // Two rows of two features need four values, and only three are given.
  EXPECT_THROW(raw_score_rows(e, std::vector<double>{1.0, 2.0, 3.0}, 2, false), InternalError);
}

// Each case breaks one more rule while passing all earlier checks, so the messages pin down the
// order in which the checks run.
TEST(Ensemble, AttachRefusalsInOrder) {
  struct Case {
    std::vector<std::int32_t> node_set;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> words;
    std::vector<std::uint32_t> cardinality;
    const char* message;
  };
  const Case cases[] = {
      {{-1}, {0}, {}, {0, 0}, "node_set length differs from the node count"},
      {{-1, -1, -1}, {0}, {}, {0, 0}, "cardinality length differs from n_features"},
      {{-1, -1, -1}, {}, {}, {0}, "set_offsets must start at 0"},
      {{-1, -1, -1}, {0, 2, 1}, {0}, {0}, "set_offsets must be non-decreasing"},
      {{-1, -1, -1}, {0, 1}, {0, 0}, {0}, "set_offsets must end at set_words length"},
      {{-1, 0, -1}, {0, 1}, {0}, {0}, "node 1: a leaf cannot carry a split set"},
      {{1, -1, -1}, {0, 1}, {0}, {0}, "node 0: set index out of range"},
  };
  for (const Case& c : cases) {
    auto r = attach_category_sets(stump(true), c.node_set, c.offsets, c.words, c.cardinality);
    ASSERT_TRUE(is_error(r)) << c.message;
    EXPECT_EQ(std::get<ErrorText>(r).text, c.message);
  }
}
