// End to end: constraints that shape the domains must not let an "optimal" answer skip a valid
// row that a leaf-only check would have refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "exact/search/solve_exact.hpp"
#include "ir/ensemble.hpp"

using namespace vorqel;

namespace {

// x0 in the set {0, 1} scores 0, any other code 1.
Ensemble categorical_stump() {
  // Node 0 splits feature 0 into leaves 1 and 2, valued 0 and 1, and base score 0 leaves the
  // tree's own value as the score.
  auto e = build_ensemble({0, -1, -1}, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, 0.0, 1.0}, {0}, 0.0, 0, 1);
  // Node 0 takes set 0, whose single word 0b0011 holds codes 0 and 1 of a feature with cardinality
  // 4, so codes 2 and 3 reach the leaf valued 1.
  auto r =
      attach_category_sets(std::move(std::get<Ensemble>(e)), {0, -1, -1}, {0, 1}, {0b0011}, {4});
  return std::move(std::get<Ensemble>(r));
}

// x0 < 1 scores 0, else 1.
Ensemble numeric_stump() {
  auto e = build_ensemble({0, -1, -1}, {1.0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {2, 0, 0},
                          {0, 0.0, 1.0}, {0}, 0.0, 0, 1);
  return std::move(std::get<Ensemble>(e));
}

// One table row: the constraint set under test, which stump it runs on, and the exact point and
// distance the solver must return.
struct SolveCase {
  std::string name;
  bool categorical;
  ConstraintSet cs;
  double want;  // the cheapest valid value of x0
  // Expected distance of the answer: 1.0 for a categorical move from 0 to 3, and 5.0 for a numeric
  // move from 0 to 5 with sigma and weight 1.
  double distance;
};

}  // namespace

TEST(DomainsSolve, ShapingConstraintsKeepTheOptimum) {
  ConstraintSet fixed;
  fixed.equals.push_back({0, 3.0});
  ConstraintSet two_records;
  // Mask 0b1101 allows codes 0, 2 and 3, and 0b1001 allows 0 and 3, so only 0 and 3 pass both
  // records; 0 scores 0 in the stump, leaving 3 as the answer.
  two_records.allowed_categories.push_back({0, {0b1101}});
  two_records.allowed_categories.push_back({0, {0b1001}});
  ConstraintSet at_least_5;
  at_least_5.linear.push_back({{0}, {1.0}, 1, 5.0, 0});
  ConstraintSet at_least_5_negated;
  // The same bound scaled by -4, so the answer must still be 5.
  at_least_5_negated.linear.push_back({{0}, {-4.0}, 0, -20.0, 0});
  std::vector<SolveCase> cases = {
      {"categorical fixed value", true, fixed, 3.0, 1.0},
      {"every allowed-categories record", true, two_records, 3.0, 1.0},
      {"one-term x >= 5", false, at_least_5, 5.0, 5.0},
      {"one-term -4x <= -20", false, at_least_5_negated, 5.0, 5.0},
  };
  for (SolveCase& c : cases) {
    // The sets were built without a feature count, so each one gets the single feature here.
    c.cs.n_features = 1;
    const Ensemble model = c.categorical ? categorical_stump() : numeric_stump();
    const std::vector<double> x{0.0}, sigma{1.0}, weights{1.0};
    const std::vector<ValuePolicy> policies{policy::Continuous{}};
    // Both stumps score 0 at the start point x0 = 0, so the solver has to move x0 to a value the
    // constraints allow.
    const SearchResult r = solve_exact(model, x, 0.5, 1.5, c.cs, sigma, weights, 0.0, policies,
                                       std::nullopt, SearchOptions{}, std::nullopt, {});
    ASSERT_TRUE(std::holds_alternative<SearchAnswer>(r)) << c.name;
    const SearchAnswer& a = std::get<SearchAnswer>(r);
    ASSERT_TRUE(a.x_cf.has_value()) << c.name;
    EXPECT_EQ((*a.x_cf)[0], c.want) << c.name;
    EXPECT_EQ(a.distance, c.distance) << c.name;
    EXPECT_EQ(a.proof, ProofLabel::Optimal) << c.name;
  }
}
