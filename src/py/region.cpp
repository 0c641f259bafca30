// The region's Python surface: `compute_region_raw` copies its inputs, decodes the flat
// categorical candidate blocks, releases the lock, grows the region with an interrupt check and
// returns the result as a dictionary of thirteen arrays. Lengths and indices are not compared
// here; growth reads them checked.
#include "regions/region.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "exact/inputs.hpp"
#include "py/binding.hpp"
#include "py/constraints.hpp"
#include "py/entries.hpp"
#include "py/interrupt.hpp"
#include "support/errors.hpp"

namespace vorqel::py {

namespace {

// Lists the eighteen parameters in the order the reads in compute_region_raw consume them; the 9
// matches the nine leading parameters that the docstring gives no default.
const ParamSpec kRegionParams{
    "compute_region_raw",
    nullptr,
    {"ensemble", "missing_defined", "constraints", "x_cf", "lo_t", "hi_t", "lo_b", "hi_b",
     "open_set", "if_ensemble", "if_missing_defined", "min_total_path", "cat_open",
     "cat_feat_offsets", "cat_block_offsets", "cat_members", "maximal", "budget"},
    9};

// Equals the budget=100000 default shown in the docstring.
constexpr std::uint64_t kDefaultBudget = 100000;

// raise_type_mismatch throws, and the note naming the argument is added before the rethrow.
[[noreturn]] void fail_bool(PyObject* obj, const char* name) {
  try {
    raise_type_mismatch(obj, "bool");
  } catch (const PythonErrorSet&) {
    add_argument_note(name);
    throw;
  }
}

// For a Python error already set by a failing call: adds the argument note and throws.
[[noreturn]] void fail_noted(const char* name) {
  add_argument_note(name);
  throw PythonErrorSet{};
}

// Whether the type's attribute `attr` is the str `text`; a missing attribute is no match.
bool type_attr_is(PyObject* type, const char* attr, const char* text, const char* name) {
  // Any error other than AttributeError propagates with the note; a value that is not a str counts
  // as no match.
  PyRef value(PyObject_GetAttrString(type, attr));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail_noted(name);
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(value.get())) return false;
  const int eq = PyUnicode_CompareWithASCIIString(value.get(), text);
  return eq == 0;
}

// A Python bool, or a NumPy boolean scalar through its type's __bool__ (called on the scalar).
bool arg_maximal(PyObject* obj, const char* name) {
  // Identity tests catch the True and False singletons before any attribute lookup.
  if (obj == Py_True) return true;
  if (obj == Py_False) return false;
  if (obj == nullptr || obj == Py_None) fail_bool(obj, name);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // Only scalar types whose __module__ is "numpy" and whose __name__ is "bool_" or "bool" pass;
  // any other object, including an int, is a type mismatch.
  const bool numpy_bool = type_attr_is(type, "__module__", "numpy", name) &&
                          (type_attr_is(type, "__name__", "bool_", name) ||
                           type_attr_is(type, "__name__", "bool", name));
  if (!numpy_bool) fail_bool(obj, name);
  // __bool__ is taken from the type and called with obj as self, so nothing set on the instance
  // takes part.
  PyRef method(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail_noted(name);
    PyErr_Clear();
    PyRef text(PyObject_Str(type));
    if (!text) fail_noted(name);
    PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                 text.get());
    fail_noted(name);
  }
  PyRef result(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr));
  if (!result) fail_noted(name);
  if (result.get() == Py_True) return true;
  if (result.get() == Py_False) return false;
  // A __bool__ result other than True or False becomes a type mismatch describing that result.
  fail_bool(result.get(), name);
}

// Nonzero bytes become 1 and zero stays 0, for example 7 becomes 1, so NPY_BOOL results and
// per-node flags hold only 0 and 1.
std::vector<std::uint8_t> as_flags(std::vector<std::uint8_t> v) {
  for (std::uint8_t& b : v) b = b != 0 ? 1 : 0;
  return v;
}

std::vector<std::size_t> as_sizes(const std::vector<std::uint32_t>& v) {
  return std::vector<std::size_t>(v.begin(), v.end());
}

// The candidate blocks of each open categorical feature from the three flat arrays: feature k
// owns blocks feat_offsets[k] .. feat_offsets[k+1], block j is members[block_offsets[j] ..
// block_offsets[j+1]].
std::vector<std::vector<CodeList>> decode_blocks(const std::vector<std::uint32_t>& cat_open,
                                                 const std::vector<std::uint32_t>& feat_offsets,
                                                 const std::vector<std::uint32_t>& block_offsets,
                                                 const std::vector<std::uint32_t>& members) {
  // at_checked throws on an index out of range, so feat_offsets needs cat_open.size() + 1 entries.
  // Example: feat_offsets [0,2,3] and block_offsets [0,2,3,6] give feature 0 blocks members[0..2]
  // and [2..3], and feature 1 block members[3..6]. An end below its start gives that feature no
  // blocks.
  std::vector<std::vector<CodeList>> out;
  out.reserve(cat_open.size());
  for (std::size_t k = 0; k < cat_open.size(); ++k) {
    const std::uint32_t s = at_checked(feat_offsets, k);
    const std::uint32_t e = at_checked(feat_offsets, k + 1);
    std::vector<CodeList> blocks;
    for (std::uint64_t j = s; j < e; ++j) {
      const std::uint32_t a = at_checked(block_offsets, j);
      const std::uint32_t b = at_checked(block_offsets, j + 1);
      if (b < a) {
        throw InternalError("block offsets decrease: " + std::to_string(a) + " then " +
                            std::to_string(b));
      }
      // With a ≤ b checked above, this keeps [a, b) inside members.
      if (b > members.size()) {
        throw InternalError("block end " + std::to_string(b) + " past " +
                            std::to_string(members.size()) + " members");
      }
      blocks.emplace_back(members.begin() + a, members.begin() + b);
    }
    out.push_back(std::move(blocks));
  }
  return out;
}

void set_item(PyObject* dict, const char* key, PyObject* new_value) {
  // check throws on a null new reference. PyDict_SetItemString adds its own reference, so the
  // PyRef drops this one and the dict keeps the value.
  PyRef value(check(new_value));
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonErrorSet{};
}

std::uint32_t as_u32(std::size_t n) {
  if (n > UINT32_MAX) throw InternalError("more grown codes than uint32 offsets can hold");
  return static_cast<std::uint32_t>(n);
}

PyObject* result_dict(RegionResult&& r) {
  // Sets {1,4} and {2} give offsets [0,2,3] and members [1,4,2].
  std::vector<std::uint32_t> grown_offsets{0};
  std::vector<std::uint32_t> grown_members;
  for (const CodeList& set : r.grown) {
    grown_members.insert(grown_members.end(), set.begin(), set.end());
    grown_offsets.push_back(as_u32(grown_members.size()));
  }
  std::vector<std::uint32_t> witness_features;
  std::vector<std::uint8_t> witness_sides;
  std::vector<double> witness_points;
  witness_features.reserve(r.witnesses.size());
  witness_sides.reserve(r.witnesses.size());
  for (const Witness& w : r.witnesses) {
    witness_features.push_back(w.feature);
    witness_sides.push_back(static_cast<std::uint8_t>(w.side));
    // Each witness adds its whole point, so the flat array holds one point after another.
    witness_points.insert(witness_points.end(), w.point.begin(), w.point.end());
  }

  // Built after every vector is ready; if a set_item throws, the PyRef releases the partly filled
  // dict.
  PyRef dict(check(PyDict_New()));
  set_item(dict.get(), "lo", to_array(std::move(r.lo)));
  set_item(dict.get(), "hi", to_array(std::move(r.hi)));
  set_item(dict.get(), "grown_offsets", to_array(std::move(grown_offsets)));
  set_item(dict.get(), "grown_members", to_array(std::move(grown_members)));
  set_item(dict.get(), "maximal_lo", to_array(as_flags(std::move(r.maximal_lo))));
  set_item(dict.get(), "maximal_hi", to_array(as_flags(std::move(r.maximal_hi))));
  set_item(dict.get(), "maximal_cat", to_array(as_flags(std::move(r.maximal_cat))));
  set_item(dict.get(), "used_lo", to_array(std::move(r.used_lo)));
  set_item(dict.get(), "used_hi", to_array(std::move(r.used_hi)));
  set_item(dict.get(), "used_cat", to_array(std::move(r.used_cat)));
  set_item(dict.get(), "witness_features", to_array(std::move(witness_features)));
  set_item(dict.get(), "witness_sides", to_array(std::move(witness_sides)));
  set_item(dict.get(), "witness_points", to_array(std::move(witness_points)));
  // Ownership of the dict passes to the caller.
  return dict.release();
}

PyObject* compute_region_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guarded([&]() -> PyObject* {
    // Each read consumes the next parameter in kRegionParams order, so reordering these lines
    // would bind values to the wrong names.
    BoundArgs a = bind_fastcall(kRegionParams, args, nargs, kw);
    const Ensemble& model = a.read(extract_ensemble_argument);
    Array1<std::uint8_t> missing_view = a.read(arg_array<std::uint8_t>);
    const ConstraintSet& cs = a.read(extract_constraints_argument);
    Array1<double> x_view = a.read(arg_array<double>);
    const double lo_t = a.read(arg_f64);
    const double hi_t = a.read(arg_f64);
    Array1<double> lo_b_view = a.read(arg_array<double>);
    Array1<double> hi_b_view = a.read(arg_array<double>);
    Array1<std::uint32_t> open_view = a.read(arg_array<std::uint32_t>);
    const Ensemble* if_ensemble = a.read(extract_ensemble_argument_opt);
    std::optional<Array1<std::uint8_t>> if_missing_view = a.read(arg_array_opt<std::uint8_t>);
    const std::optional<double> min_total_path = a.read(arg_f64_opt);
    std::optional<Array1<std::uint32_t>> cat_open_view = a.read(arg_array_opt<std::uint32_t>);
    std::optional<Array1<std::uint32_t>> feat_offsets_view = a.read(arg_array_opt<std::uint32_t>);
    std::optional<Array1<std::uint32_t>> block_offsets_view = a.read(arg_array_opt<std::uint32_t>);
    std::optional<Array1<std::uint32_t>> members_view = a.read(arg_array_opt<std::uint32_t>);
    // read_or supplies the default when the argument is not given.
    const bool maximal = a.read_or(arg_maximal, false);
    const std::uint64_t budget = a.read_or(arg_u64, kDefaultBudget);
    a.finish();

    RegionRequest request;
    request.ensemble = &model;
    request.constraints = &cs;
    request.lo_t = lo_t;
    request.hi_t = hi_t;
    // The copies come after finish, once all conversions have run, so no conversion that runs
    // Python code can change an array after it is copied.
    request.x_cf = x_view.copy();
    request.lo_b = lo_b_view.copy();
    request.hi_b = hi_b_view.copy();
    request.open_set = as_sizes(open_view.copy());
    request.missing_defined = as_flags(missing_view.copy());
    std::optional<std::vector<std::uint8_t>> if_missing;
    if (if_missing_view) if_missing = as_flags(if_missing_view->copy());

    // Categorical blocks are decoded only when all four arrays are given; otherwise cat_blocks and
    // cat_open keep their defaults.
    if (cat_open_view && feat_offsets_view && block_offsets_view && members_view) {
      const std::vector<std::uint32_t> feat_offsets = feat_offsets_view->copy();
      const std::vector<std::uint32_t> block_offsets = block_offsets_view->copy();
      const std::vector<std::uint32_t> members = members_view->copy();
      const std::vector<std::uint32_t> cat_open = cat_open_view->copy();
      request.cat_blocks = decode_blocks(cat_open, feat_offsets, block_offsets, members);
      request.cat_open = as_sizes(cat_open);
    }
    // The isolation check needs both the ensemble and its missing flags; without min_total_path
    // the threshold is 0.0.
    if (if_ensemble != nullptr && if_missing) {
      request.isolation =
          IsolationCheck{if_ensemble, min_total_path.value_or(0.0), std::move(if_missing)};
    }
    request.maximal = maximal;
    request.budget = budget;

    // Growth runs with a probe from run_interruptible, and the RegionResult alternative is taken
    // from its outcome to build the dict.
    RegionOutcome outcome = run_interruptible(
        [&](InterruptCheck probe) { return grow_recourse_region(request, probe); });
    return result_dict(std::move(std::get<RegionResult>(outcome)));
  });
}

PyMethodDef kRegionMethod{
    "compute_region_raw", as_method(compute_region_raw), METH_FASTCALL | METH_KEYWORDS,
    "compute_region_raw(ensemble, missing_defined, constraints, x_cf, lo_t, hi_t, lo_b, hi_b, "
    "open_set, if_ensemble=None, if_missing_defined=None, min_total_path=None, cat_open=None, "
    "cat_feat_offsets=None, cat_block_offsets=None, cat_members=None, maximal=False, "
    "budget=100000)\n"
    "--\n"
    "\n"
    "Grows a certified recourse region around the counterfactual row x_cf: a box in which every\n"
    "row keeps the raw score in [lo_t, hi_t], the isolation score (with if_ensemble and\n"
    "if_missing_defined) at or above min_total_path (0.0 when omitted), and every linear\n"
    "constraint.\n"
    "\n"
    "Returns a dict of arrays, in this order:\n"
    "  lo, hi            float64, the region's bounds per feature;\n"
    "  grown_offsets     uint32, 0 then the running count of codes after each grown set;\n"
    "  grown_members     uint32, the grown codes of each entry of cat_open, ascending;\n"
    "  maximal_lo/hi     uint8 per feature, maximal_cat uint8 per cat_open entry: 1 where the\n"
    "                    face or feature provably cannot grow further (maximal mode only);\n"
    "  used_lo/hi        uint64 per feature, used_cat uint64 per cat_open entry: slab\n"
    "                    certification nodes spent;\n"
    "  witness_features  uint32, witness_sides uint8 (0 low face, 1 high face, 2 categorical\n"
    "                    block) and witness_points float64 (len(x_cf) values per witness, flat):\n"
    "                    rows that stopped a face or refuted a block.\n"
    "\n"
    "missing_defined (and if_missing_defined for if_ensemble) holds one uint8 per node: nonzero\n"
    "where a missing value follows the node's missing_left flag, zero where the node has no\n"
    "missing direction. lo_b and hi_b are the instance bounds of every numeric face and\n"
    "open_set the numeric features that may move; the caller computes both. cat_open and the\n"
    "three offset/member arrays give each open categorical feature its candidate blocks; they\n"
    "are used only when all four are given. maximal adds slab certification of the steps the\n"
    "box-wide test cannot settle, under budget nodes per face and per categorical feature.\n"
    "\n"
    "An interrupt (ordinarily KeyboardInterrupt) during growth is re-raised unchanged; an\n"
    "index out of range raises InternalError."};

}  // namespace

// Hands out the static method entry for the module's method table.
PyMethodDef* compute_region_raw_method() {
  return &kRegionMethod;
}

}  // namespace vorqel::py
