#include "ir/ensemble.hpp"

#include <cmath>
#include <string>

#include "support/float_util.hpp"
#include "support/pool.hpp"

namespace vorqel {
namespace {

std::string length_error(const char* name, std::size_t got, std::size_t expected) {
  return "array " + std::string(name) + " has length " + std::to_string(got) + ", expected " +
         std::to_string(expected);
}

// Three-colour depth-first search over the child links of split nodes. Returns the index of a
// node that lies on a cycle, or -1. Shared subtrees (a node with several parents) are fine.
std::int64_t find_cycle(const Ensemble& e) {
  const std::size_t n = e.n_nodes();
  std::vector<std::uint8_t> colour(n, 0);  // 0 unseen, 1 on the current path, 2 done
  std::vector<std::pair<std::uint32_t, std::uint8_t>> stack;  // (node, children visited)
  for (std::size_t start = 0; start < n; ++start) {
    if (colour[start] != 0) continue;
    stack.emplace_back(static_cast<std::uint32_t>(start), 0);
    colour[start] = 1;
    while (!stack.empty()) {
      auto& [node, visited] = stack.back();
      if (e.feature[node] < 0 || visited == 2) {
        colour[node] = 2;
        stack.pop_back();
        continue;
      }
      std::uint32_t child = visited == 0 ? e.left[node] : e.right[node];
      ++visited;
      if (colour[child] == 1) return child;
      if (colour[child] == 0) {
        colour[child] = 1;
        stack.emplace_back(child, 0);
      }
    }
  }
  return -1;
}

}  // namespace

bool Ensemble::goes_left(std::uint32_t node, double v) const {
  if (std::isnan(v)) return missing_left[node] != 0;
  std::int32_t set = node_set[node];
  if (set < 0) return is_lt[node] ? v < threshold[node] : v <= threshold[node];
  std::uint64_t code;
  if (!category_code(v, code)) return false;
  std::uint32_t begin = set_offsets[set];
  std::uint32_t words = set_offsets[set + 1] - begin;
  if (code / 64 >= words) return false;
  return (set_words[begin + code / 64] >> (code % 64)) & 1u;
}

std::uint32_t Ensemble::leaf_of(std::uint32_t root, const double* row) const {
  std::uint32_t node = root;
  while (feature[node] >= 0) {
    node = goes_left(node, row[feature[node]]) ? left[node] : right[node];
  }
  return node;
}

OrError<Ensemble> build_ensemble(std::vector<std::int32_t> feature, std::vector<double> threshold,
                                 std::vector<std::uint8_t> is_lt,
                                 std::vector<std::uint8_t> missing_left,
                                 std::vector<std::uint32_t> left, std::vector<std::uint32_t> right,
                                 std::vector<double> value, std::vector<std::uint32_t> tree_roots,
                                 double base_score, std::uint8_t link, std::size_t n_features) {
  const std::size_t n = feature.size();
  const std::pair<const char*, std::size_t> lengths[] = {{"threshold", threshold.size()},
                                                         {"is_lt", is_lt.size()},
                                                         {"missing_left", missing_left.size()},
                                                         {"left", left.size()},
                                                         {"right", right.size()},
                                                         {"value", value.size()}};
  for (const auto& [name, len] : lengths) {
    if (len != n) return ErrorText{length_error(name, len, n)};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (feature[i] < 0) continue;
    if (static_cast<std::size_t>(feature[i]) >= n_features) {
      return ErrorText{"node " + std::to_string(i) + ": feature index out of range"};
    }
    if (left[i] >= n || right[i] >= n) {
      return ErrorText{"node " + std::to_string(i) + ": child index out of range"};
    }
  }
  for (std::uint32_t root : tree_roots) {
    if (root >= n) return ErrorText{"tree root out of range"};
  }

  Ensemble e;
  e.feature = std::move(feature);
  e.threshold = std::move(threshold);
  e.is_lt = std::move(is_lt);
  e.missing_left = std::move(missing_left);
  e.left = std::move(left);
  e.right = std::move(right);
  e.value = std::move(value);
  e.tree_roots = std::move(tree_roots);
  e.node_set.assign(n, -1);
  e.set_offsets.assign(1, 0);
  e.cardinality.assign(n_features, 0);
  e.base_score = base_score;
  e.link = link;
  e.n_features = n_features;

  // A cycle would make scoring spin forever.
  if (std::int64_t node = find_cycle(e); node >= 0) {
    return ErrorText{"node " + std::to_string(node) + ": child links form a cycle"};
  }
  pack_nodes(e);
  return e;
}

OrError<Ensemble> attach_category_sets(Ensemble e, std::vector<std::int32_t> node_set,
                                       std::vector<std::uint32_t> set_offsets,
                                       std::vector<std::uint64_t> set_words,
                                       std::vector<std::uint32_t> cardinality) {
  const std::size_t n = e.n_nodes();
  if (node_set.size() != n) return ErrorText{"node_set length differs from the node count"};
  if (cardinality.size() != e.n_features) {
    return ErrorText{"cardinality length differs from n_features"};
  }
  if (set_offsets.empty() || set_offsets[0] != 0) return ErrorText{"set_offsets must start at 0"};
  for (std::size_t k = 1; k < set_offsets.size(); ++k) {
    if (set_offsets[k] < set_offsets[k - 1]) {
      return ErrorText{"set_offsets must be non-decreasing"};
    }
  }
  if (set_offsets.back() != set_words.size()) {
    return ErrorText{"set_offsets must end at set_words length"};
  }
  const std::size_t n_sets = set_offsets.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (node_set[i] < 0) continue;
    if (e.feature[i] < 0) {
      return ErrorText{"node " + std::to_string(i) + ": a leaf cannot carry a split set"};
    }
    if (static_cast<std::size_t>(node_set[i]) >= n_sets) {
      return ErrorText{"node " + std::to_string(i) + ": set index out of range"};
    }
  }
  e.node_set = std::move(node_set);
  e.set_offsets = std::move(set_offsets);
  e.set_words = std::move(set_words);
  e.cardinality = std::move(cardinality);
  pack_nodes(e);
  return e;
}

void pack_nodes(Ensemble& e) {
  const std::size_t n = e.n_nodes();
  e.packed.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PackedNode& p = e.packed[i];
    p.feature = e.feature[i];
    p.left = e.left[i];
    p.right = e.right[i];
    if (p.feature < 0) {
      p.threshold = e.value[i];
      p.flags = 0;
      continue;
    }
    p.threshold = e.threshold[i];
    p.flags =
        (e.is_lt[i] ? 0 : PackedNode::kLe) | (e.missing_left[i] ? PackedNode::kMissingLeft : 0);
    if (e.node_set[i] >= 0) {
      p.flags |=
          PackedNode::kSet | (static_cast<std::uint32_t>(e.node_set[i]) << PackedNode::kSetShift);
    }
  }
}

namespace {

// The leaf value a row reaches from `root`; every split feature is below the row's length.
inline double leaf_value(const Ensemble& e, const PackedNode* nodes, std::uint32_t root,
                         const double* row) {
  const PackedNode* p = nodes + root;
  while (p->feature >= 0) {
    const double v = row[p->feature];
    bool go_left;
    if ((p->flags & PackedNode::kSet) == 0) {
      // NaN fails both comparisons, so only the missing flag can send it left.
      go_left = v < p->threshold || ((p->flags & PackedNode::kLe) && v == p->threshold) ||
                ((p->flags & PackedNode::kMissingLeft) && std::isnan(v));
    } else if (std::isnan(v)) {
      go_left = (p->flags & PackedNode::kMissingLeft) != 0;
    } else {
      const std::uint32_t set = p->flags >> PackedNode::kSetShift;
      std::uint64_t code;
      go_left = false;
      if (category_code(v, code)) {
        const std::uint32_t begin = e.set_offsets[set];
        if (code / 64 < e.set_offsets[set + 1] - begin) {
          go_left = (e.set_words[begin + code / 64] >> (code % 64)) & 1u;
        }
      }
    }
    p = nodes + (go_left ? p->left : p->right);
  }
  return p->threshold;
}

bool is_packed(const Ensemble& e) {
  return e.packed.size() == e.n_nodes();
}

// Rows scored a block at a time, tree by tree, so one tree's nodes stay in cache across the
// block. Each row still adds its leaves in tree order: the sums are those of raw_score_row.
constexpr std::size_t kBlock = 64;

void score_block(const Ensemble& e, const double* data, std::size_t width, std::size_t begin,
                 std::size_t end, double* out) {
  const PackedNode* nodes = e.packed.data();
  for (std::size_t i = begin; i < end; ++i) out[i] = e.base_score;
  for (std::uint32_t root : e.tree_roots) {
    for (std::size_t i = begin; i < end; ++i) {
      out[i] = out[i] + leaf_value(e, nodes, root, data + i * width);
    }
  }
}

}  // namespace

double raw_score_row(const Ensemble& e, std::span<const double> row) {
  const double* data = row.data();
  const std::size_t width = row.size();
  if (is_packed(e) && width >= e.n_features) {
    // Split features were checked against n_features at construction.
    double s = e.base_score;
    for (std::uint32_t root : e.tree_roots) s = s + leaf_value(e, e.packed.data(), root, data);
    return s;
  }
  double s = e.base_score;
  for (std::uint32_t root : e.tree_roots) {
    std::uint32_t node = root;
    while (e.feature[node] >= 0) {
      auto f = static_cast<std::size_t>(e.feature[node]);
      if (f >= width) throw_index_error(f, width);
      node = e.goes_left(node, data[f]) ? e.left[node] : e.right[node];
    }
    s = s + e.value[node];
  }
  return s;
}

std::vector<double> raw_score_rows(const Ensemble& e, std::span<const double> data,
                                   std::size_t n_rows, bool parallel) {
  const std::size_t width = e.n_features;
  if (width != 0 && n_rows > data.size() / width) {
    throw InternalError("row data shorter than n_rows * n_features");
  }
  std::vector<double> out(n_rows);
  if (!is_packed(e)) {
    auto score = [&](std::size_t i) { out[i] = raw_score_row(e, data.subspan(i * width, width)); };
    if (parallel) {
      parallel_for_index(n_rows, score);
    } else {
      for (std::size_t i = 0; i < n_rows; ++i) score(i);
    }
    return out;
  }
  const std::size_t n_blocks = (n_rows + kBlock - 1) / kBlock;
  auto block = [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    const std::size_t end = begin + kBlock < n_rows ? begin + kBlock : n_rows;
    score_block(e, data.data(), width, begin, end, out.data());
  };
  if (parallel && n_blocks > 1) {
    parallel_for_index(n_blocks, block);
  } else {
    for (std::size_t b = 0; b < n_blocks; ++b) block(b);
  }
  return out;
}

}  // namespace vorqel
