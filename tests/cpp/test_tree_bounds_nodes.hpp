// A hand-built ensemble for the C++ tests: push leaves and splits, then build.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "ir/ensemble.hpp"

namespace vorqel::testing_nodes {

// Node arrays of an ensemble under construction.
struct Nodes {
  // Parallel per-node arrays indexed by node id; `push` appends one entry to every array, so all
  // of them stay the same length and a node's id is its index in each.
  std::vector<std::int32_t> feature;
  std::vector<double> threshold;
  std::vector<std::uint8_t> is_lt, missing_left;
  std::vector<std::uint32_t> left, right;
  std::vector<double> value;
  std::vector<std::int32_t> node_set;
  // Starts with 0 so that set k owns `set_words[set_offsets[k]]` up to `set_offsets[k + 1]`; each
  // set split adds one word and one offset, so the first set split gets set 0 with words [0, 1).
  std::vector<std::uint32_t> set_offsets{0};
  std::vector<std::uint64_t> set_words;

  // A feature of -1 marks a leaf; its children stay 0.
  std::uint32_t leaf(double v) { return push(-1, 0.0, 0, 0, -1, v); }
  std::uint32_t split(std::int32_t f, double t, bool lt, bool ml, std::uint32_t l,
                      std::uint32_t r) {
    // Children are pushed before their parent, so `l` and `r` are already valid ids; `push` writes
    // 0 into both child slots and they are overwritten here.
    std::uint32_t n = push(f, t, lt, ml, -1, 0.0);
    left[n] = l;
    right[n] = r;
    return n;
  }
  // A category-set split; `garbage` fills the threshold that such a split never reads.
  std::uint32_t set_split(std::int32_t f, std::uint64_t word, bool ml, std::uint32_t l,
                          std::uint32_t r, double garbage) {
    // The set index is read before the new offset is appended, so it names the set this call
    // creates; `is_lt` is always 1 here.
    std::uint32_t n =
        push(f, garbage, 1, ml, static_cast<std::int32_t>(set_offsets.size() - 1), 0.0);
    set_words.push_back(word);
    set_offsets.push_back(static_cast<std::uint32_t>(set_words.size()));
    left[n] = l;
    right[n] = r;
    return n;
  }
  std::uint32_t push(std::int32_t f, double t, bool lt, bool ml, std::int32_t set, double v) {
    feature.push_back(f);
    threshold.push_back(t);
    is_lt.push_back(lt);
    missing_left.push_back(ml);
    left.push_back(0);
    right.push_back(0);
    value.push_back(v);
    node_set.push_back(set);
    return static_cast<std::uint32_t>(feature.size() - 1);
  }
  // `std::get` throws `std::bad_variant_access` if either builder returns its other alternative,
  // which fails the calling test.
  Ensemble build(std::vector<std::uint32_t> roots, double base, std::size_t n_features,
                 std::vector<std::uint32_t> cardinality = {}) const {
    auto r = build_ensemble(feature, threshold, is_lt, missing_left, left, right, value, roots,
                            base, 0, n_features);
    Ensemble e = std::move(std::get<Ensemble>(r));
    // Without set words or cardinalities no sets are attached; otherwise a missing cardinality
    // list becomes one 0 per feature.
    if (set_words.empty() && cardinality.empty()) return e;
    if (cardinality.empty()) cardinality.assign(n_features, 0);
    auto a = attach_category_sets(std::move(e), node_set, set_offsets, set_words, cardinality);
    return std::move(std::get<Ensemble>(a));
  }
};

}  // namespace vorqel::testing_nodes
