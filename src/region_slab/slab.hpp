// Slab certification: whether every row of one piece of a region (a box of per-feature intervals
// and category code lists) keeps the model's score in the target and the isolation score at or
// above its threshold, or whether some row provably leaves them. Branch and bound: a piece whose
// box-wide tree ranges settle the question is decided; otherwise one free feature is bisected,
// along the cells of a numeric feature or the candidate blocks of a categorical one, choosing the
// feature whose splits the trees straddle most. Linear constraints are not tested here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "cells/cell.hpp"
#include "ir/ensemble.hpp"
#include "regions/region.hpp"
#include "support/interrupt.hpp"

namespace vorqel {

enum class SlabMode : std::uint8_t {
  Numeric,      // a face step of one numeric feature: its interval is the new cell piece
  Categorical,  // a block step of feature k: k admits only the step's new codes, never split
};

// One certification's read-only description: the piece's intervals and codes over the region
// context, which brings the model, the cells, the candidate blocks and the thresholds and must
// outlive the certification.
struct Slab {
  const RegionContext* context = nullptr;
  std::vector<double> lo;                     // per position of x_cf: the slab's interval ends
  std::vector<double> hi;                     // per position of x_cf
  std::vector<CodeList> codes;                // per model feature: the codes the slab admits
  std::vector<std::size_t> free_numeric;      // open positions with hi > lo, ascending
  std::vector<std::size_t> free_categorical;  // positions with more than one code, ascending
};

struct SlabCertified {};      // every row of the slab keeps the target (and isolation)
struct SlabRefuted {          // a row of the slab whose scores leave the target
  std::vector<double> point;  // one value per position of x_cf
};
struct SlabUndecided {};    // budget reached, a tree unresolved, or nothing left to split
struct SlabInterrupted {};  // the probe asked to stop

using SlabOutcome = std::variant<SlabCertified, SlabRefuted, SlabUndecided, SlabInterrupted>;

struct SlabCertification {
  SlabOutcome outcome;
  std::uint64_t nodes = 0;  // search nodes counted, never above the budget
};

// Search nodes between two interrupt probes.
inline constexpr std::uint64_t kSlabProbeEvery = 4096;

// The slab over `lo` and `hi` (taken over) and the region's grown codes. In Categorical mode
// feature k admits `new_codes` only and is never listed as free.
Slab build_slab(const RegionContext& context, std::vector<double> lo, std::vector<double> hi,
                const std::vector<CodeList>& grown_codes, SlabMode mode, std::size_t k = 0,
                const CodeList& new_codes = {});

struct NodeMemo;

// Memory the certifications of one region share: a memo per tree node, which a large forest
// would otherwise allocate, and fault in, again at every certification, at more cost than a
// small search. A certification reads only memos its own walks wrote. One certification at a
// time.
class SlabWorkspace {
 public:
  SlabWorkspace();
  ~SlabWorkspace();
  SlabWorkspace(const SlabWorkspace&) = delete;
  SlabWorkspace& operator=(const SlabWorkspace&) = delete;

  // Room for `n` memos of the model (isolation: the isolation ensemble), kept from call to call.
  NodeMemo* memos(bool isolation, std::size_t n);

 private:
  struct MemoFree {
    void operator()(NodeMemo* p) const;
  };
  std::unique_ptr<NodeMemo[], MemoFree> memos_[2];  // model, isolation
  std::size_t sizes_[2] = {0, 0};
};

// Decides the slab within `budget` search nodes, asking `probe` every kSlabProbeEvery nodes,
// with `workspace` when given (else one of its own). Index errors and violated invariants throw
// InternalError.
SlabCertification certify_slab(const Slab& slab, std::uint64_t budget, const InterruptCheck& probe,
                               SlabWorkspace* workspace = nullptr);

namespace detail {
// How a child piece gets its tree ranges: every tree afresh (the plain form), or only the trees
// whose walk over the parent straddled the bisected feature (what certify_slab does). Both give
// the same outcome and node count.
enum class SlabEvaluation : std::uint8_t { EveryTree, Incremental };

SlabCertification certify_slab_evaluating(const Slab& slab, std::uint64_t budget,
                                          const InterruptCheck& probe, SlabEvaluation evaluation,
                                          SlabWorkspace* workspace = nullptr);
}  // namespace detail

}  // namespace vorqel
