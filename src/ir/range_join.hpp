// Joining the leaf ranges of two sides of a split into the range of their parent: the step every
// walk over tree ranges repeats. The left side is the one a walk finishes first. Ends are leaf
// values, so either may be NaN, and the two kinds of walk treat a NaN differently:
//
//   KeepLeftJoin  the exact search's tree bounds and their index. Plain comparisons: the left
//                 end is kept on ties and whenever the two are unordered, so a NaN on the left
//                 stays and one on the right is dropped. Once a NaN is met the join is not
//                 associative: a kept bound must be joined in the grouping of the full walk.
//   NanWinsJoin   the regions' box ranges and slab walks. The left end is kept on ties, but a
//                 NaN end wins from either side (the right one when both are NaN), so a NaN leaf
//                 poisons every range above it and can never certify. Associative: folding the
//                 leaves in visiting order gives what joining subtree by subtree gives.
//
// The two never meet: an exact search joins only its own bounds, a region only its own ranges.
// Each join gives its two ends apart, lo(left lo, right lo) and hi(left hi, right hi), so that a
// walk keeps each end in its own register or slot as it was written, with the operand order and
// the comparisons that min and max with NaN or -0.0 depend on. The ends are read by reference,
// so a walk loads the left one only where it is chosen, and the functions are inline but not
// forced: forced in, they lead GCC to lay out the walks' NaN branches with an extra jump.
#pragma once

#include <cmath>

namespace vorqel {

struct KeepLeftJoin {
  static double lo(const double& left, const double& right) { return right < left ? right : left; }
  static double hi(const double& left, const double& right) { return right > left ? right : left; }
};

struct NanWinsJoin {
  static double lo(const double& left, const double& right) {
    return (std::isnan(right) || right < left) ? right : left;
  }
  static double hi(const double& left, const double& right) {
    return (std::isnan(right) || left < right) ? right : left;
  }
};

}  // namespace vorqel
