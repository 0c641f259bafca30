// The refine search loop. One pass undoes the top frame's current alternative, applies its next
// one, runs the classic search's five tests in their order, and then either pushes the next
// level, settles a complete choice (an exact leaf, a coarse accept) or pushes a refinement.
//
// All per-node state lives in the node-view lists and the frames; the frames borrow their
// alternatives from tables built before the first frame, and undo records are slices of the
// states' own stacks, so the loop allocates only when the stack first grows and at improvements.
#include "exact/refine/refine_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "exact/domains/cost.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "exact/refine/range_hierarchy.hpp"
#include "exact/search/search_steps.hpp"
#include "exact/trace/trace.hpp"
#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

namespace {

bool any_bit(std::span<const std::uint64_t> mask) {
  for (std::uint64_t w : mask) {
    if (w != 0) return true;
  }
  return false;
}

// Read-only tables of one search: the hierarchies, each search feature's first-choice
// alternatives and, per hierarchy node, the alternatives that replace it when it is split.
struct AlternativeTables {
  std::vector<std::optional<RefineFeature>> features;  // per position of x
  std::vector<std::vector<RefineAlternative>> level;   // per position of x; search features only
  std::vector<std::vector<RefineAlternative>> split;   // per position: every node's, back to back
  std::vector<std::vector<std::size_t>> split_begin;   // per position: per node + 1

  // The split alternatives of f's node, at split[f][first ..].
  std::span<const RefineAlternative> split_of(std::size_t f, std::size_t node,
                                              std::size_t& first) const {
    const auto& begin = at_checked(split_begin, f);
    first = at_checked(begin, node);
    const std::size_t e = at_checked(begin, node + 1);
    return std::span<const RefineAlternative>(split[f]).subspan(first, e - first);
  }
};

AlternativeTables build_tables(const SearchContext& ctx) {
  AlternativeTables t;
  RefineInputs in;
  in.domains = ctx.domains;
  in.cells = ctx.cells;
  in.search_order = ctx.search_order;
  in.lo = ctx.lo;
  in.hi = ctx.hi;
  in.model = ctx.ensemble;
  in.isolation = ctx.isolation ? ctx.isolation->if_ensemble : nullptr;
  in.constraints = ctx.constraints;
  in.n_positions = ctx.x.size();
  t.features = prepare_refine_features(in);

  const std::size_t n = ctx.x.size();
  t.level.resize(n);
  t.split.resize(n);
  t.split_begin.resize(n);
  for (std::size_t f : ctx.search_order) {
    const std::optional<RefineFeature>& rf = at_checked(t.features, f);
    t.level[f] = level_alternatives(rf ? &*rf : nullptr, at_checked(ctx.domains, f));
    if (!rf) continue;
    t.split_begin[f].push_back(0);
    for (std::size_t node = 0; node < rf->nodes.size(); ++node) {
      for (const RefineAlternative& a : refinement_alternatives(*rf, node)) t.split[f].push_back(a);
      t.split_begin[f].push_back(t.split[f].size());
    }
  }
  return t;
}

// The tree-bound steps of each alternative over one ensemble, built the first time the
// alternative is tried: from no choice at a level, from the split range in a refinement.
struct ChoiceStepTable {
  enum class Built : std::uint8_t {
    Not,     // not tried yet
    Steps,   // the steps stand for the update
    Walked,  // a tree of the feature is walked: the update reads the splits
  };
  struct Ref {
    std::uint32_t begin = 0, end = 0;
    Built built = Built::Not;
  };
  std::vector<ChoiceStep> steps;
  std::vector<std::vector<Ref>> level;  // per position: per level alternative
  std::vector<std::vector<Ref>> split;  // per position: per split alternative

  explicit ChoiceStepTable(const AlternativeTables& tables) {
    level.resize(tables.level.size());
    split.resize(tables.split.size());
    for (std::size_t f = 0; f < tables.level.size(); ++f) {
      level[f].resize(tables.level[f].size());
      split[f].resize(tables.split[f].size());
    }
  }
};

// The node view of the refine search: the set-up's assigned/values plus the lists it adds.
struct RefineView {
  std::vector<std::size_t> chosen;                      // per position: state index
  std::vector<std::optional<Cell>> held_ranges;         // per position: held range
  std::vector<std::optional<ValueSpan>> span_override;  // per position: held range's value span
  std::vector<std::optional<std::size_t>> held_node;    // per position: RangeNode of the range
  std::vector<std::uint64_t> range_mask;                // features holding a range
};

enum class FrameKind : std::uint8_t {
  Level,       // chooses the feature of search level `level`
  Refinement,  // splits the held range of `feature` at RangeNode `node`
};

// The entries of a frame's feature before its current alternative was applied, and the undo
// slices of that application.
struct PendingChoice {
  std::optional<Cell> held_range;
  std::optional<ValueSpan> span_override;
  std::optional<std::size_t> held_node;
  std::size_t chosen = 0;
  double value = 0.0;
  std::uint8_t assigned = 0;
  PropagationLog propagation;              // empty for a Range alternative
  TreeBoundUndoList bound_undo;            // model ensemble
  TreeBoundUndoList isolation_bound_undo;  // isolation ensemble; empty without one
};

// One frame of the search stack: its level or refinement, the alternatives it tries and the
// one it currently applies.
struct RefineFrame {
  FrameKind kind = FrameKind::Level;
  std::size_t node = 0;  // the refined RangeNode (Refinement only)
  std::size_t feature = 0;
  std::span<const RefineAlternative> alternatives;  // tried in order; borrowed from the tables
  std::size_t table_begin = 0;  // where `alternatives` starts in its feature's table
  std::size_t cursor = 0;       // next alternative to try
  std::size_t level = 0;        // search level; the number of levels for a Refinement
  double bound_term = 0.0;      // suffix_bounds[level] (Level) or the node's cheapest cost
  double base_cost = 0.0;       // cost the alternatives add to
  bool has_pending = false;
  PendingChoice pending;
};

// The least (base_cost + next alternative's cost) + (suffix_bounds[level + 1] for a Level frame,
// 0 for a Refinement) over the frames with an alternative left; +inf when none has one.
double lower_bound_refine_stack(std::span<const RefineFrame> stack,
                                std::span<const double> suffix_bounds) {
  double best = kInf;
  for (const RefineFrame& fr : stack) {
    if (fr.cursor >= fr.alternatives.size()) continue;
    const double suffix =
        fr.kind == FrameKind::Level ? at_checked(suffix_bounds, fr.level + 1) : 0.0;
    const double term = (fr.base_cost + fr.alternatives[fr.cursor].cost()) + suffix;
    if (term < best) best = term;
  }
  return best;
}

}  // namespace

std::optional<std::size_t> pick_refined_feature(std::span<const std::size_t> order,
                                                std::span<const std::optional<Cell>> held_ranges,
                                                std::span<const std::uint64_t> counts) {
  std::optional<std::size_t> g;
  for (std::size_t h : order) {
    if (!at_checked(held_ranges, h)) continue;
    if (!g || at_checked(counts, h) > counts[*g]) g = h;
  }
  return g;
}

namespace {

// The refine search's stack of frames and its moves. Each pass undoes the top frame's pending
// alternative, then pops the frame or tries its next alternative; only a try counts a node.
class RefineSearch {
 public:
  RefineSearch(SearchSetup& setup, const SearchOptions& options,
               const std::optional<Incumbent>& incumbent, SearchClock::time_point start,
               const InterruptCheck& probe)
      : steps_(setup, options, incumbent, start, probe),
        path_(setup),
        ctx_(setup.context),
        tables_(build_tables(ctx_)),
        model_steps_(tables_),
        row_(ctx_.x.begin(), ctx_.x.end()),
        straddles_(ctx_.x.size(), 0) {
    const std::size_t n = ctx_.x.size();
    view_.chosen.assign(n, 0);
    view_.held_ranges.assign(n, std::nullopt);
    view_.span_override.assign(n, std::nullopt);
    view_.held_node.assign(n, std::nullopt);
    view_.range_mask.assign(mask_words(ctx_.ensemble->n_features), 0);
    node_view_ = NodeView{path_.assigned, path_.values, view_.chosen, view_.span_override,
                          path_.propagation.forced};
    if (path_.isolation_bounds) isolation_steps_.emplace(tables_);
    stack_.reserve(2 * path_.order.size() + 8);
  }

  SearchResult run() {
    if (!path_.order.empty()) push_level(0, 0.0);
    SearchStop stop = SearchStop::Exhausted;
    while (!stack_.empty()) {
      RefineFrame& top = stack_.back();
      // The next alternative undoes the pending one itself, which may move the tree bounds
      // from one choice to the next in one pass.
      if (top.cursor == top.alternatives.size()) {
        if (top.has_pending) undo_pending(top);
        stack_.pop_back();
        continue;
      }
      if (const std::optional<SearchStop> s = steps_.stop_before_node()) {
        if (top.has_pending) undo_pending(top);
        stop = *s;
        break;
      }
      if (steps_.trace_point_due()) steps_.push_due_trace_point(next_bound());
      expand(top);
      ++steps_.progress.nodes;
    }
    // Exhausted but capped: nodes cut only because of the gap may hide rows from the prune
    // threshold up, so the threshold bounds too.
    const double open =
        stop == SearchStop::Exhausted ? steps_.progress.prune_threshold : open_bound();
    return steps_.finish(stop, open, SearchMode::Refine);
  }

 private:
  void push_level(std::size_t level, double base) {
    RefineFrame frame;
    frame.kind = FrameKind::Level;
    frame.feature = at_checked(path_.order, level);
    frame.alternatives = at_checked(tables_.level, frame.feature);
    frame.level = level;
    frame.bound_term = at_checked(path_.suffix, level);
    frame.base_cost = base;
    stack_.push_back(frame);
  }

  // Restores the frame's feature as it was before its current alternative.
  void undo_pending(RefineFrame& frame) {
    steps_.undo_bounds(frame.pending.bound_undo, frame.pending.isolation_bound_undo);
    undo_pending_choice(frame);
  }

  // Everything of the pending alternative but its tree bounds.
  void undo_pending_choice(RefineFrame& frame) {
    const std::size_t f = frame.feature;
    PendingChoice& saved = frame.pending;
    undo_propagation(path_.propagation, saved.propagation);
    at_checked(view_.held_ranges, f) = saved.held_range;
    view_.span_override[f] = saved.span_override;
    at_checked(view_.held_node, f) = saved.held_node;
    at_checked(view_.chosen, f) = saved.chosen;
    at_checked(path_.values, f) = saved.value;
    at_checked(path_.assigned, f) = saved.assigned;
    if (saved.held_range) {
      set_bit(view_.range_mask, f);
    } else {
      clear_bit(view_.range_mask, f);
    }
    if (saved.assigned == 0) clear_bit(path_.assigned_mask, f);
    frame.has_pending = false;
  }

  // Tries the frame's next alternative: applies it, cuts or goes on to the next level or a leaf.
  void expand(RefineFrame& frame) {
    const std::size_t index = frame.cursor++;
    const RefineAlternative& alternative = frame.alternatives[index];
    // The pending alternative's tree bounds stay: the new one's move on from them.
    const bool from_last = frame.has_pending;
    if (from_last) undo_pending_choice(frame);
    save_entries(frame);
    const bool conflict = apply(frame.feature, alternative, frame.pending);
    const SearchSteps::PreparedSteps steps =
        conflict ? SearchSteps::PreparedSteps{} : prepared_steps(frame, alternative, index);
    steps_.move_bounds(frame.feature, conflict, from_last, frame.pending.bound_undo,
                       frame.pending.isolation_bound_undo, view_.held_ranges, steps);
    frame.has_pending = true;

    const double path_cost = frame.base_cost + alternative.cost();
    const bool is_level = frame.kind == FrameKind::Level;
    const double bound =
        is_level ? at_checked(path_.suffix, frame.level + 1) + path_cost : path_cost;
    if (steps_.cut(conflict, node_view_, bound)) return;
    if (is_level && frame.level + 1 < path_.order.size()) {
      push_level(frame.level + 1, path_cost);  // `frame` may move from here on
    } else {
      settle_leaf(path_cost);
    }
  }

  // The entries of the frame's feature that its next alternative changes.
  void save_entries(RefineFrame& frame) {
    const std::size_t f = frame.feature;
    PendingChoice& saved = frame.pending;
    saved.held_range = at_checked(view_.held_ranges, f);
    saved.span_override = view_.span_override[f];
    saved.held_node = at_checked(view_.held_node, f);
    saved.chosen = at_checked(view_.chosen, f);
    saved.value = at_checked(path_.values, f);
    saved.assigned = at_checked(path_.assigned, f);
  }

  // Sets f's node view to the alternative (a held range, or an exact state and its
  // propagation); true on a propagation conflict. The tree bounds follow.
  bool apply(std::size_t f, const RefineAlternative& alternative, PendingChoice& saved) {
    saved.propagation = PropagationLog{};
    if (alternative.kind == AlternativeKind::Range) {
      hold_range(f, alternative.node);
    } else {
      view_.held_ranges[f].reset();
      view_.span_override[f].reset();
      view_.held_node[f].reset();
      clear_bit(view_.range_mask, f);
      saved.propagation = steps_.propagate(f, alternative.state.value, view_.held_ranges);
    }
    path_.assigned[f] = 1;
    path_.values[f] = alternative.state.value;
    view_.chosen[f] = alternative.state_index;
    set_bit(path_.assigned_mask, f);
    return saved.propagation.conflict;
  }

  // The alternative's tree-bound steps over each ensemble, when the feature stands where they
  // start (without a choice at a level, holding the split range in a refinement) and no tree of
  // the feature is walked there.
  SearchSteps::PreparedSteps prepared_steps(const RefineFrame& frame,
                                            const RefineAlternative& alternative,
                                            std::size_t index) {
    const PendingChoice& saved = frame.pending;
    const bool starts = frame.kind == FrameKind::Level
                            ? !saved.held_range && saved.assigned == 0
                            : saved.held_node && *saved.held_node == frame.node;
    SearchSteps::PreparedSteps out;
    if (!starts) return out;
    const std::size_t i = frame.table_begin + index;
    out.model = steps_of(model_steps_, path_.model_bounds, frame, alternative, i);
    if (path_.isolation_bounds) {
      out.isolation = steps_of(*isolation_steps_, *path_.isolation_bounds, frame, alternative, i);
    }
    return out;
  }

  // The steps of alternative i of the frame's table over one ensemble, built on first use.
  std::optional<std::span<const ChoiceStep>> steps_of(ChoiceStepTable& table,
                                                      const TreeBounds& tb,
                                                      const RefineFrame& frame,
                                                      const RefineAlternative& alternative,
                                                      std::size_t i) {
    const std::size_t f = frame.feature;
    const bool is_level = frame.kind == FrameKind::Level;
    ChoiceStepTable::Ref& ref = at_checked(is_level ? table.level[f] : table.split[f], i);
    if (ref.built == ChoiceStepTable::Built::Not) build_steps(table, tb, frame, alternative, ref);
    if (ref.built != ChoiceStepTable::Built::Steps) return std::nullopt;
    return std::span<const ChoiceStep>(table.steps).subspan(ref.begin, ref.end - ref.begin);
  }

  void build_steps(ChoiceStepTable& table, const TreeBounds& tb, const RefineFrame& frame,
                   const RefineAlternative& alternative, ChoiceStepTable::Ref& ref) {
    const std::size_t f = frame.feature;
    const std::optional<RefineFeature>& rf = tables_.features[f];
    BoundChoice from, to;
    Cell split_range{}, range{};
    if (frame.kind == FrameKind::Refinement) {
      if (!rf) throw InternalError("a refinement splits a hierarchy node");
      split_range = at_checked(rf->nodes, frame.node).range();
      from.range = &split_range;
    }
    if (alternative.kind == AlternativeKind::Range) {
      if (!rf) throw InternalError("range alternatives come from a hierarchy");
      range = at_checked(rf->nodes, alternative.node).range();
      to.range = &range;
    } else {
      to.assigned = true;
      to.value = alternative.state.value;
    }
    const std::size_t begin = table.steps.size();
    const bool stepped = choice_steps(tb, f, from, to, table.steps);
    ref.built = stepped ? ChoiceStepTable::Built::Steps : ChoiceStepTable::Built::Walked;
    ref.begin = static_cast<std::uint32_t>(begin);
    ref.end = static_cast<std::uint32_t>(table.steps.size());
  }

  void hold_range(std::size_t f, std::size_t node_index) {
    const std::optional<RefineFeature>& rf = at_checked(tables_.features, f);
    if (!rf) throw InternalError("range alternatives come from a hierarchy");
    const RangeNode& node = at_checked(rf->nodes, node_index);
    view_.held_ranges[f] = node.range();
    // The order-pair span is the range's closed hull. Its representative ends are float32
    // steps inside open ends, and a state or a repaired value of the range can lie between
    // an end and that step; a span that misses it would cut a valid row unnoticed.
    view_.span_override[f] =
        ValueSpan{std::min(node.lo, node.least_value), std::max(node.hi, node.greatest_value)};
    view_.held_node[f] = node_index;
    set_bit(view_.range_mask, f);
  }

  // Every search feature has a choice. Without held ranges the row is an exact leaf; with them
  // the box is accepted whole when it stays in the target and its representative row is valid,
  // and split otherwise.
  void settle_leaf(double path_cost) {
    for (std::size_t g : path_.order) at_checked(row_, g) = path_.values[g];
    auto bound = [&] { return next_bound(); };
    if (!any_bit(view_.range_mask)) {
      steps_.evaluate_leaf(row_, view_.chosen, path_cost, bound);
    } else if (steps_.box_in_target() && is_valid_counterfactual(steps_.leaf, row_)) {
      steps_.progress.coarse_accepts += 1;
      steps_.offer_row(row_, view_.chosen, bound);
    } else {
      push_refinement(path_cost);
    }
  }

  // Splits the held range that straddles the most splits: a Refinement frame of its node's
  // finer alternatives, priced from the node's cheapest state.
  void push_refinement(double path_cost) {
    std::fill(straddles_.begin(), straddles_.end(), 0);
    // A lone held range is split whatever its count.
    if (held_count() > 1) {
      add_held_straddle_counts(path_.model_bounds, path_.order, view_.held_ranges, view_.range_mask,
                               path_.assigned, path_.values, straddles_);
      if (path_.isolation_bounds) {
        add_held_straddle_counts(*path_.isolation_bounds, path_.order, view_.held_ranges,
                                 view_.range_mask, path_.assigned, path_.values, straddles_);
      }
    }
    const std::optional<std::size_t> g =
        pick_refined_feature(path_.order, view_.held_ranges, straddles_);
    if (!g) throw InternalError("a range is held while range_mask is set");
    if (!view_.held_node[*g]) throw InternalError("a held range has a node");
    const std::optional<RefineFeature>& rf = at_checked(tables_.features, *g);
    if (!rf) throw InternalError("a held range has a hierarchy");
    const std::size_t held = *view_.held_node[*g];
    const RangeNode& node = at_checked(rf->nodes, held);
    RefineFrame frame;
    frame.kind = FrameKind::Refinement;
    frame.node = held;
    frame.feature = *g;
    frame.alternatives = tables_.split_of(*g, held, frame.table_begin);
    frame.level = path_.order.size();
    frame.bound_term = node.cheapest_cost;
    frame.base_cost = path_cost - node.cheapest_cost;
    stack_.push_back(frame);
    steps_.progress.refinements += 1;
  }

  std::size_t held_count() const {
    std::size_t n = 0;
    for (std::uint64_t w : view_.range_mask) n += static_cast<std::size_t>(std::popcount(w));
    return n;
  }

  // The least bound over the frames' next alternatives.
  double next_bound() const { return lower_bound_refine_stack(stack_, path_.suffix); }

  // The least bound over what the frames leave open: each frame's base plus its bound term.
  double open_bound() const {
    double open = kInf;
    for (const RefineFrame& frame : stack_) {
      const double term = frame.base_cost + frame.bound_term;
      if (term < open) open = term;
    }
    return open;
  }

  SearchSteps steps_;
  SearchPath path_;
  const SearchContext& ctx_;

  const AlternativeTables tables_;
  ChoiceStepTable model_steps_;                     // model ensemble
  std::optional<ChoiceStepTable> isolation_steps_;  // isolation ensemble, when checked
  RefineView view_;
  NodeView node_view_;
  std::vector<RefineFrame> stack_;
  std::vector<double> row_;               // the leaf row, rewritten per leaf
  std::vector<std::uint64_t> straddles_;  // per position: straddled splits of its held range
};

}  // namespace

SearchResult run_refine_search(SearchSetup& setup, const SearchOptions& options,
                               const std::optional<Incumbent>& incumbent,
                               SearchClock::time_point start, const InterruptCheck& probe) {
  RefineSearch search(setup, options, incumbent, start, probe);
  return search.run();
}

}  // namespace vorqel
