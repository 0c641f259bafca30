// The classic depth-first branch and bound. The loop is written as one flat state machine (the
// level being tried and the next state to try there) rather than a recursion, so a budget stop or
// an interrupt can leave at any node and the lower bound of what is still open is read straight
// off the path. Stops, cuts, leaves and the answer are the steps shared with the refine search.
#include "exact/search/classic.hpp"

#include "exact/domains/cost.hpp"
#include "exact/order_pairs/order_pairs.hpp"
#include "exact/propagation/decision.hpp"
#include "exact/propagation/propagation.hpp"
#include "exact/propagation/tree_bounds.hpp"
#include "exact/search/search_steps.hpp"
#include "exact/trace/trace.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {

double lower_bound_classic_stack(std::span<const Domain> domains,
                                 std::span<const std::size_t> search_order,
                                 std::span<const double> suffix_bounds,
                                 std::span<const std::size_t> level_choice, std::size_t d,
                                 std::size_t i, std::span<const double> prefix) {
  double best = kInf;
  bool any = false;
  auto take = [&](double t) {
    if (!any || t < best) best = t;
    any = true;
  };
  for (std::size_t j = 0; j < d; ++j) {
    const Domain& dom = at_checked(domains, at_checked(search_order, j));
    const std::size_t next = at_checked(level_choice, j) + 1;
    if (next < dom.size()) {
      take(at_checked(prefix, j) + dom[next].cost + at_checked(suffix_bounds, j + 1));
    }
  }
  if (d < search_order.size()) {
    const Domain& dom = at_checked(domains, search_order[d]);
    if (i < dom.size())
      take(at_checked(prefix, d) + dom[i].cost + at_checked(suffix_bounds, d + 1));
  }
  return best;
}

namespace {

// The classic search's path and its moves. The path is one slot per level from the root down to
// `level`; `next_state` is the state of `level` to try next. Every move that tries a state counts
// one node; leaving an exhausted level does not.
class ClassicSearch {
 public:
  ClassicSearch(SearchSetup& setup, const SearchOptions& options,
                const std::optional<Incumbent>& incumbent, SearchClock::time_point start,
                const InterruptCheck& probe)
      : steps_(setup, options, incumbent, start, probe),
        path_(setup),
        domains_(setup.context.domains),
        level_choice_(path_.order.size(), 0),
        decisions_(path_.order.size()),
        chosen_(setup.context.x.size(), 0),
        row_(setup.context.x.begin(), setup.context.x.end()),
        view_{path_.assigned, path_.values, chosen_, {}, path_.propagation.forced},
        assigned_(path_.assigned),
        values_(path_.values),
        mask_(path_.assigned_mask) {
    prefix_.reserve(path_.order.size() + 1);
    prefix_.push_back(0.0);
  }

  SearchResult run() {
    const std::size_t levels = path_.order.size();
    SearchStop stop = SearchStop::Exhausted;
    while (levels > 0) {
      const Domain& domain = at_checked(domains_, path_.order[level_]);
      if (next_state_ >= domain.size()) {
        if (level_ == 0) break;
        backtrack();
        continue;
      }
      if (const std::optional<SearchStop> s = steps_.stop_before_node()) {
        stop = *s;
        break;
      }
      if (steps_.trace_point_due()) steps_.push_due_trace_point(next_bound());

      const DomainState& state = domain[next_state_];
      const bool conflict = expand(state);
      if (steps_.cut(conflict, view_, path_cost_ + at_checked(path_.suffix, level_ + 1))) {
        next_sibling();
      } else if (level_ + 1 < levels) {
        descend();
      } else {
        // Leaf: every search feature holds its level's value in `row_`.
        steps_.evaluate_leaf(row_, chosen_, path_cost_, [&] { return next_bound(); });
        next_sibling();
      }
    }
    // The tree bounds as undoing each tried choice at once leaves them.
    settle_bounds();
    return steps_.finish(stop, open_bound(), SearchMode::Classic);
  }

 private:
  // Applies state `next_state_` of the level's feature: propagation (before the feature counts
  // as assigned), the node view, the leaf row, then the tree bounds. True on a conflict.
  bool expand(const DomainState& state) {
    const std::size_t f = path_.order[level_];
    SearchDecision& decision = decisions_[level_];
    decision.feature = f;
    decision.cost_before = path_cost_;
    decision.propagation = steps_.propagate(f, state.value, no_ranges_);
    at_checked(assigned_, f) = 1;
    values_[f] = state.value;
    at_checked(chosen_, f) = next_state_;
    set_bit(mask_, f);
    at_checked(row_, f) = state.value;
    const bool conflict = decision.propagation.conflict;
    // Where the level's previous choice left its tree bounds, they move on from there.
    steps_.move_bounds(f, conflict, bounds_pending_, decision.bound_undo,
                       decision.isolation_bound_undo, no_ranges_);
    bounds_pending_ = false;
    path_cost_ = decision.cost_before + state.cost;
    return conflict;
  }

  // Keeps the choice and goes one level down.
  void descend() {
    level_choice_[level_] = next_state_;
    prefix_.push_back(path_cost_);
    ++level_;
    next_state_ = 0;
    ++steps_.progress.nodes;
  }

  // Undoes the choice just tried and moves on to the level's next state. Its tree bounds stay
  // until the next choice of the level moves them on (or the level is left).
  void next_sibling() {
    path_cost_ = release_decision(decisions_[level_], path_.propagation, assigned_, mask_);
    bounds_pending_ = true;
    ++next_state_;
    ++steps_.progress.nodes;
  }

  // Takes back the tree bounds the level's last choice left.
  void settle_bounds() {
    if (bounds_pending_) {
      const SearchDecision& d = decisions_[level_];
      steps_.undo_bounds(d.bound_undo, d.isolation_bound_undo);
    }
    bounds_pending_ = false;
  }

  // Leaves an exhausted level: undoes the parent's choice and moves on to its next state.
  void backtrack() {
    settle_bounds();
    undo(decisions_[level_ - 1]);
    prefix_.pop_back();
    --level_;
    next_state_ = level_choice_[level_] + 1;
  }

  void undo(const SearchDecision& decision) {
    path_cost_ = backtrack_decision(decision, path_.propagation, path_.model_bounds,
                                    path_.isolation_bounds, assigned_, mask_);
  }

  // The least bound over the untried siblings along the path, `next_state_` included.
  double next_bound() const {
    return lower_bound_classic_stack(domains_, path_.order, path_.suffix, level_choice_, level_,
                                     next_state_, prefix_);
  }

  // The least bound over the subtrees still open: each path prefix plus its levels' suffix.
  double open_bound() const {
    double open = kInf;
    if (path_.order.empty()) return open;
    bool any = false;
    for (std::size_t j = 0; j < prefix_.size(); ++j) {
      const double t = prefix_[j] + at_checked(path_.suffix, j);
      if (!any || t < open) open = t;
      any = true;
    }
    return open;
  }

  SearchSteps steps_;
  SearchPath path_;
  std::span<const Domain> domains_;                       // per position of x
  const std::span<const std::optional<Cell>> no_ranges_;  // the classic search holds no range

  std::vector<std::size_t> level_choice_;  // per level above `level_`: the state it took
  std::vector<SearchDecision> decisions_;  // per level: the choice's undo slices
  std::vector<double> prefix_;             // per level on the path + 1: cost above the level
  double path_cost_ = 0.0;                 // cost of the choices made, the last one included
  std::size_t level_ = 0;                  // the level being tried
  std::size_t next_state_ = 0;             // the state of `level_` to try next
  std::vector<std::size_t> chosen_;        // per position: state index taken on the path
  std::vector<double> row_;                // x with the path's values: the leaf row
  NodeView view_;                          // the order-pair tests' view of the path
  // The path's lists as spans, taken once: the set-up's vectors keep their size.
  const std::span<std::uint8_t> assigned_;
  const std::span<double> values_;
  const std::span<std::uint64_t> mask_;
  // The tree bounds of the last choice tried at `level_` are still applied (its other
  // changes are undone).
  bool bounds_pending_ = false;
};

}  // namespace

SearchResult run_classic_search(SearchSetup& setup, const SearchOptions& options,
                                const std::optional<Incumbent>& incumbent,
                                SearchClock::time_point start, const InterruptCheck& probe) {
  ClassicSearch search(setup, options, incumbent, start, probe);
  return search.run();
}

}  // namespace vorqel
