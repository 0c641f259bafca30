// Partitions: the numeric thresholds of each feature are bucketed by a stable counting sort
// (node order kept, model before isolation ensemble), deduplicated through a hash table on
// their total-order key (zeros already folded to +0.0, so equal keys are exactly equal values;
// NaNs are never merged), then the distinct values are sorted by IEEE total order with ties,
// possible only between NaNs of one bit pattern, kept in first-occurrence order: the result of
// the pairwise scan and stable sort, without the scan.
//
// Blocks: two codes share a block exactly when every split routes them alike, so the blocks
// are the classes of the relation "same outcome at every split". We refine the code labels
// one distinct split at a time, relabelling in ascending code order so the labels come out
// already in first-code order. Numeric splits on a code line are cuts (codes below go left),
// applied all at once; set splits are deduplicated on their effective words first.
#include "cells/partition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "support/bitset.hpp"
#include "support/errors.hpp"
#include "support/float_util.hpp"

namespace vorqel {
namespace {

struct Threshold {
  std::int64_t key;  // total-order key of value
  bool is_lt;
  double value;
};

// The numeric thresholds of every feature, grouped by feature in collection order.
struct ThresholdBuckets {
  std::vector<std::size_t> offsets;  // per feature + 1, into items
  std::vector<Threshold> items;
};

bool is_numeric_split(const Ensemble& e, std::size_t node) {
  return e.feature[node] >= 0 && e.node_set[node] < 0;
}

ThresholdBuckets bucket_thresholds(const Ensemble* const* ensembles, std::size_t count,
                                   std::size_t n_features) {
  ThresholdBuckets b;
  b.offsets.assign(n_features + 1, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const Ensemble& e = *ensembles[k];
    for (std::size_t i = 0; i < e.n_nodes(); ++i) {
      if (is_numeric_split(e, i)) ++b.offsets[static_cast<std::size_t>(e.feature[i]) + 1];
    }
  }
  for (std::size_t f = 0; f < n_features; ++f) b.offsets[f + 1] += b.offsets[f];
  b.items.resize(b.offsets[n_features]);
  std::vector<std::size_t> fill(b.offsets.begin(), b.offsets.end() - 1);
  for (std::size_t k = 0; k < count; ++k) {
    const Ensemble& e = *ensembles[k];
    for (std::size_t i = 0; i < e.n_nodes(); ++i) {
      if (!is_numeric_split(e, i)) continue;
      double t = e.threshold[i];
      if (t == 0.0) t = 0.0;  // -0.0 and +0.0 are one boundary, at +0.0
      b.items[fill[static_cast<std::size_t>(e.feature[i])]++] = {total_order_key(t),
                                                                 e.is_lt[i] != 0, t};
    }
  }
  return b;
}

// One distinct threshold of a feature with the split kinds that use it.
struct Distinct {
  std::int64_t key;   // total-order key of value
  std::uint32_t seq;  // order of first occurrence; only NaNs can share a key
  bool has_lt;
  bool has_le;
  double value;
};

// Reused across features: an open-addressing table from key to position in `distinct`.
struct DedupeScratch {
  std::vector<std::int32_t> slots;
  std::vector<Distinct> distinct;
};

// Cells of one feature from its thresholds in collection order.
CellPartition cells_from_thresholds(const Threshold* begin, const Threshold* end,
                                    DedupeScratch& scratch) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  scratch.slots.assign(size, -1);
  scratch.distinct.clear();
  auto& distinct = scratch.distinct;
  const int shift = 64 - std::countr_zero(size);
  for (const Threshold* it = begin; it != end; ++it) {
    const auto seq = static_cast<std::uint32_t>(distinct.size());
    if (std::isnan(it->value)) {  // never equal to anything, so never merged
      distinct.push_back({it->key, seq, it->is_lt, !it->is_lt, it->value});
      continue;
    }
    std::size_t i = (static_cast<std::uint64_t>(it->key) * 0x9E3779B97F4A7C15ull) >> shift;
    while (scratch.slots[i] >= 0 && distinct[scratch.slots[i]].key != it->key) {
      i = (i + 1) & (size - 1);
    }
    if (scratch.slots[i] >= 0) {
      Distinct& d = distinct[scratch.slots[i]];
      (it->is_lt ? d.has_lt : d.has_le) = true;
    } else {
      scratch.slots[i] = static_cast<std::int32_t>(seq);
      distinct.push_back({it->key, seq, it->is_lt, !it->is_lt, it->value});
    }
  }
  std::sort(distinct.begin(), distinct.end(), [](const Distinct& a, const Distinct& b) {
    return a.key != b.key ? a.key < b.key : a.seq < b.seq;
  });
  CellPartition cells;
  cells.reserve(2 * distinct.size() + 1);
  double lo = -kInf;
  bool lo_open = true;
  for (const Distinct& d : distinct) {
    const double t = d.value;
    if (d.has_lt && d.has_le) {
      cells.push_back({lo, t, lo_open, true});
      cells.push_back({t, t, false, false});
      lo_open = true;
    } else if (d.has_le) {
      cells.push_back({lo, t, lo_open, false});
      lo_open = true;
    } else {
      cells.push_back({lo, t, lo_open, true});
      lo_open = false;
    }
    lo = t;
  }
  cells.push_back({lo, kInf, lo_open, true});
  return cells;
}

// Number of codes 0..c-1 that a numeric split sends left: they are always a prefix.
std::uint64_t numeric_cut(double t, bool is_lt, std::uint64_t c) {
  const double top = static_cast<double>(c - 1);
  if (is_lt) {
    if (!(t > 0.0)) return 0;
    if (t > top) return c;
    return static_cast<std::uint64_t>(std::ceil(t));
  }
  if (!(t >= 0.0)) return 0;
  if (t >= top) return c;
  return static_cast<std::uint64_t>(std::floor(t)) + 1;
}

// A split node of one of the ensembles.
struct SplitRef {
  const Ensemble* ensemble;
  std::uint32_t node;
};

FeatureBlocks blocks_of_feature(const SplitRef* begin, const SplitRef* end, std::uint64_t c) {
  // Numeric splits as cuts, set splits as their words seen by codes 0..c-1 (codes beyond the
  // stored words read 0), flattened with a stride of n_words.
  const std::size_t n_words = words_for_bits(c);
  std::vector<std::uint64_t> cuts;
  std::vector<std::uint64_t> flat;
  for (const SplitRef* s = begin; s != end; ++s) {
    const Ensemble& e = *s->ensemble;
    const std::int32_t set = e.node_set[s->node];
    if (set < 0) {
      std::uint64_t m = numeric_cut(e.threshold[s->node], e.is_lt[s->node] != 0, c);
      if (m != 0 && m != c) cuts.push_back(m);
      continue;
    }
    const std::uint32_t first = e.set_offsets[set];
    const std::size_t stored = e.set_offsets[set + 1] - first;
    const std::size_t at = flat.size();
    flat.resize(at + n_words, 0);
    for (std::size_t i = 0; i < std::min(stored, n_words); ++i)
      flat[at + i] = e.set_words[first + i];
    if (c % kWordBits != 0) flat[at + n_words - 1] &= bit_in_word(c) - 1;
  }
  std::vector<const std::uint64_t*> sets;
  for (std::size_t at = 0; at < flat.size(); at += n_words) sets.push_back(flat.data() + at);
  auto words_less = [n_words](const std::uint64_t* a, const std::uint64_t* b) {
    return std::lexicographical_compare(a, a + n_words, b, b + n_words);
  };
  auto words_equal = [n_words](const std::uint64_t* a, const std::uint64_t* b) {
    return std::equal(a, a + n_words, b);
  };
  std::sort(sets.begin(), sets.end(), words_less);
  sets.erase(std::unique(sets.begin(), sets.end(), words_equal), sets.end());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Labels after the cuts: the index of the code's interval, ascending with the code.
  std::vector<std::uint32_t> label(static_cast<std::size_t>(c));
  std::size_t n_labels = cuts.size() + 1;
  {
    std::uint32_t l = 0;
    std::size_t next = 0;
    for (std::uint64_t code = 0; code < c; ++code) {
      if (next < cuts.size() && cuts[next] == code) ++l, ++next;
      label[code] = l;
    }
  }
  // Each set split splits every class into its members in and out of the set.
  std::vector<std::uint32_t> remap;
  for (const std::uint64_t* words : sets) {
    if (n_labels == c) break;  // all codes apart already
    remap.assign(2 * n_labels, std::numeric_limits<std::uint32_t>::max());
    std::uint32_t fresh = 0;
    for (std::uint64_t code = 0; code < c; ++code) {
      const std::size_t key =
          2 * std::size_t{label[code]} + (test_bit(words, code) ? 1 : 0);
      if (remap[key] == std::numeric_limits<std::uint32_t>::max()) remap[key] = fresh++;
      label[code] = remap[key];
    }
    n_labels = fresh;
  }

  std::vector<std::size_t> sizes(n_labels, 0);
  for (std::uint32_t l : label) ++sizes[l];
  FeatureBlocks blocks(n_labels);
  for (std::size_t l = 0; l < n_labels; ++l) blocks[l].reserve(sizes[l]);
  for (std::uint64_t code = 0; code < c; ++code) {
    blocks[label[code]].push_back(static_cast<std::uint32_t>(code));
  }
  return blocks;
}

[[noreturn]] void throw_uncovered() {
  throw InternalError("value not covered by cells (should be impossible)");
}

// Whether the cell's upper end admits x or lies above it.
bool upper_reaches(const Cell& cell, double x) {
  return x < cell.hi || (x == cell.hi && !cell.hi_open);
}

bool has_nan_end(const Cell& cell) {
  return std::isnan(cell.lo) || std::isnan(cell.hi);
}

// Nearest float32, ties to even, as its exact double; beyond the float32 range this is the
// rounding the conversion would give, done by hand since the cast is undefined there.
double single(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kHalfUlp = 0x1p103;  // half the spacing of float32 at its top binade
  if (std::isnan(v)) return v;
  if (std::fabs(v) > kMax) {
    const double r = std::fabs(v) >= kMax + kHalfUlp ? kInf : kMax;
    return std::signbit(v) ? -r : r;
  }
  return static_cast<double>(static_cast<float>(v));
}

double float32_up(double g) {
  return static_cast<double>(
      std::nextafter(static_cast<float>(g), std::numeric_limits<float>::infinity()));
}

double float32_down(double g) {
  return static_cast<double>(
      std::nextafter(static_cast<float>(g), -std::numeric_limits<float>::infinity()));
}

}  // namespace

std::vector<CellPartition> build_cell_partitions(const Ensemble& model, const Ensemble* isolation) {
  if (isolation != nullptr && isolation->n_features != model.n_features) {
    throw InternalError("all ensembles must share the same feature space");
  }
  const Ensemble* ensembles[2] = {&model, isolation};
  const std::size_t count = isolation != nullptr ? 2 : 1;
  ThresholdBuckets b = bucket_thresholds(ensembles, count, model.n_features);
  std::vector<CellPartition> out(model.n_features);
  DedupeScratch scratch;
  for (std::size_t f = 0; f < model.n_features; ++f) {
    out[f] = cells_from_thresholds(b.items.data() + b.offsets[f], b.items.data() + b.offsets[f + 1],
                                   scratch);
  }
  return out;
}

std::vector<FeatureBlocks> build_category_blocks(const Ensemble& model, const Ensemble* isolation) {
  const Ensemble* ensembles[2] = {&model, isolation};
  const std::size_t count = isolation != nullptr ? 2 : 1;
  const std::size_t nf = model.n_features;
  std::vector<std::uint64_t> card(nf, 0);
  for (std::size_t f = 0; f < nf; ++f) {
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t v = at_checked(ensembles[k]->cardinality, f);
      if (v == 0) continue;
      if (card[f] == 0) {
        card[f] = v;
      } else if (card[f] != v) {
        throw InternalError("ensembles disagree on the cardinality of feature " +
                            std::to_string(f) + " (" + std::to_string(card[f]) + " vs " +
                            std::to_string(v) + ")");
      }
    }
  }
  // Split nodes of the categorical features, bucketed by feature in node order, model first.
  std::vector<std::size_t> offsets(nf + 1, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const Ensemble& e = *ensembles[k];
    for (std::size_t i = 0; i < e.n_nodes(); ++i) {
      const std::int32_t f = e.feature[i];
      if (f >= 0 && static_cast<std::size_t>(f) < nf && card[f] != 0) ++offsets[f + 1];
    }
  }
  for (std::size_t f = 0; f < nf; ++f) offsets[f + 1] += offsets[f];
  std::vector<SplitRef> refs(offsets[nf]);
  std::vector<std::size_t> fill(offsets.begin(), offsets.end() - 1);
  for (std::size_t k = 0; k < count; ++k) {
    const Ensemble& e = *ensembles[k];
    for (std::size_t i = 0; i < e.n_nodes(); ++i) {
      const std::int32_t f = e.feature[i];
      if (f >= 0 && static_cast<std::size_t>(f) < nf && card[f] != 0) {
        refs[fill[f]++] = {&e, static_cast<std::uint32_t>(i)};
      }
    }
  }
  std::vector<FeatureBlocks> out(nf);
  for (std::size_t f = 0; f < nf; ++f) {
    if (card[f] != 0) {
      out[f] = blocks_of_feature(refs.data() + offsets[f], refs.data() + offsets[f + 1], card[f]);
    }
  }
  return out;
}

std::size_t locate_cell(const CellPartition& partition, double x) {
  if (std::isnan(x)) throw_uncovered();
  // Cells with a NaN end hold nothing and can only come first or last (NaN thresholds sort to
  // the ends), and neither do the cells that start at +inf and exclude it, which come last.
  // Between them the upper ends ascend (an open end before a closed one at the same value),
  // so the holder is found by bisection.
  std::size_t first = 0;
  std::size_t last = partition.size();
  while (first < last && has_nan_end(partition[first])) ++first;
  while (last > first && (has_nan_end(partition[last - 1]) ||
                          (partition[last - 1].lo == kInf && partition[last - 1].hi_open))) {
    --last;
  }
  auto it = std::partition_point(partition.begin() + first, partition.begin() + last,
                                 [x](const Cell& c) { return !upper_reaches(c, x); });
  if (it != partition.begin() + last && cell_contains(*it, x)) {
    return static_cast<std::size_t>(it - partition.begin());
  }
  // A miss is about to end the call anyway; the scan keeps hand-made partitions that break
  // the ordering above answered as the first holder.
  for (std::size_t i = 0; i < partition.size(); ++i) {
    if (cell_contains(partition[i], x)) return i;
  }
  throw_uncovered();
}

std::size_t locate_cell_or_zero(const CellPartition& partition, double x) {
  if (std::isinf(x)) return 0;
  return locate_cell(partition, x);
}

double clamp_into_cell(const Cell& cell, double x) {
  if (cell_contains(cell, x)) return x;
  if (x <= cell.lo) {
    if (!cell.lo_open) return cell.lo;
    const double g = single(cell.lo);
    if (!std::isnan(g) && g != kInf) {
      const double s = float32_up(g);
      if (s > cell.lo && (s < cell.hi || (s == cell.hi && !cell.hi_open))) return s;
    }
    if (std::isnan(cell.lo) || cell.lo == kInf) return cell.lo;
    return std::nextafter(cell.lo, kInf);
  }
  if (!cell.hi_open) return cell.hi;
  const double g = single(cell.hi);
  if (!std::isnan(g) && g != -kInf) {
    const double s = float32_down(g);
    if (s < cell.hi && (s > cell.lo || (s == cell.lo && !cell.lo_open))) return s;
  }
  if (std::isnan(cell.hi) || cell.hi == -kInf) return cell.hi;
  return std::nextafter(cell.hi, -kInf);
}

void init_cell_partitions_once(const Ensemble& ensemble) {
  EnsembleCaches* caches = ensemble.caches.get();
  if (caches == nullptr) throw InternalError("ensemble has no caches");
  std::call_once(caches->cells_once, [&] { caches->cells = build_cell_partitions(ensemble); });
}

void init_category_blocks_once(const Ensemble& ensemble) {
  EnsembleCaches* caches = ensemble.caches.get();
  if (caches == nullptr) throw InternalError("ensemble has no caches");
  std::call_once(caches->blocks_once, [&] { caches->blocks = build_category_blocks(ensemble); });
}

const std::vector<CellPartition>& cell_partitions(const Ensemble& ensemble) {
  init_cell_partitions_once(ensemble);
  return ensemble.caches->cells;
}

const std::vector<FeatureBlocks>& category_blocks(const Ensemble& ensemble) {
  init_category_blocks_once(ensemble);
  return ensemble.caches->blocks;
}

}  // namespace vorqel
