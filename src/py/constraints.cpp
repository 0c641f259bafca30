// The NativeConstraints class: owns one ConstraintSet, assembled from 27 flattened arguments,
// and checks or repairs row matrices against it. The set never changes after construction, so
// instances are shared across threads without any lock.
#include "py/constraints.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "constraints/constraint_set.hpp"
#include "py/entries.hpp"
#include "support/errors.hpp"

namespace vorqel::py {
namespace {

// Constructor parameters in binding order. convert_args reads them positionally in exactly this
// order, so this list, those reads and the doc string in kSlots must change together. The 24
// matches the count of leading names that the doc string shows without a default; the three ac_
// arrays after them are read as optional.
const ParamSpec kNewParams{
    "__new__",
    "NativeConstraints",
    {"n_features",   "freeze",     "range_idx",  "range_lo",     "range_hi",     "equals_idx",
     "equals_val",   "mono_idx",   "mono_dir",   "lin_offsets",  "lin_indices",  "lin_coefs",
     "lin_op",       "lin_rhs",    "lin_policy", "imp_cond_idx", "imp_cond_val", "imp_cons_idx",
     "imp_cons_val", "oh_offsets", "oh_indices", "am_idx",       "am_to",        "am_from",
     "ac_idx",       "ac_offsets", "ac_words"},
    24};
// Both methods take the same two parameters, which row_args reads in this order; the 2 matches
// their doc strings, which give neither a default.
const ParamSpec kCheckParams{"check", "NativeConstraints", {"x_matrix", "x"}, 2};
const ParamSpec kRepairParams{"repair", "NativeConstraints", {"x_matrix", "x"}, 2};

// The converted arguments, in parameter order.
struct ConstraintArgs {
  std::uint64_t n_features = 0;
  Array1<std::uint32_t> freeze, range_idx;
  Array1<double> range_lo, range_hi;
  Array1<std::uint32_t> equals_idx;
  Array1<double> equals_val;
  Array1<std::uint32_t> mono_idx;
  Array1<std::int8_t> mono_dir;
  Array1<std::uint32_t> lin_offsets, lin_indices;
  Array1<double> lin_coefs;
  Array1<std::uint8_t> lin_op;
  Array1<double> lin_rhs;
  Array1<std::uint8_t> lin_policy;
  Array1<std::uint32_t> imp_cond_idx;
  Array1<double> imp_cond_val;
  Array1<std::uint32_t> imp_cons_idx;
  Array1<double> imp_cons_val;
  Array1<std::uint32_t> oh_offsets, oh_indices, am_idx;
  Array1<double> am_to, am_from;
  // Optional arrays: assemble_constraints builds allowed-category records only when all three are
  // given, and otherwise leaves that group empty without an error.
  std::optional<Array1<std::uint32_t>> ac_idx, ac_offsets;
  std::optional<Array1<std::uint64_t>> ac_words;
};

// Each read consumes the next parameter of kNewParams, so moving one line shifts every later
// argument onto the wrong converter; finish is called once all 27 have been read.
ConstraintArgs convert_args(BoundArgs& a) {
  ConstraintArgs c;
  c.n_features = a.read(arg_u64);
  c.freeze = a.read(arg_array<std::uint32_t>);
  c.range_idx = a.read(arg_array<std::uint32_t>);
  c.range_lo = a.read(arg_array<double>);
  c.range_hi = a.read(arg_array<double>);
  c.equals_idx = a.read(arg_array<std::uint32_t>);
  c.equals_val = a.read(arg_array<double>);
  c.mono_idx = a.read(arg_array<std::uint32_t>);
  c.mono_dir = a.read(arg_array<std::int8_t>);
  c.lin_offsets = a.read(arg_array<std::uint32_t>);
  c.lin_indices = a.read(arg_array<std::uint32_t>);
  c.lin_coefs = a.read(arg_array<double>);
  c.lin_op = a.read(arg_array<std::uint8_t>);
  c.lin_rhs = a.read(arg_array<double>);
  c.lin_policy = a.read(arg_array<std::uint8_t>);
  c.imp_cond_idx = a.read(arg_array<std::uint32_t>);
  c.imp_cond_val = a.read(arg_array<double>);
  c.imp_cons_idx = a.read(arg_array<std::uint32_t>);
  c.imp_cons_val = a.read(arg_array<double>);
  c.oh_offsets = a.read(arg_array<std::uint32_t>);
  c.oh_indices = a.read(arg_array<std::uint32_t>);
  c.am_idx = a.read(arg_array<std::uint32_t>);
  c.am_to = a.read(arg_array<double>);
  c.am_from = a.read(arg_array<double>);
  c.ac_idx = a.read(arg_array_opt<std::uint32_t>);
  c.ac_offsets = a.read(arg_array_opt<std::uint32_t>);
  c.ac_words = a.read(arg_array_opt<std::uint64_t>);
  a.finish();
  return c;
}

// The half-open slice [begin, end) of `v`, or InternalError when it does not fit.
template <class T>
std::vector<T> slice(const std::vector<T>& v, std::uint32_t begin, std::uint32_t end,
                     const char* what) {
  // end < begin catches offsets that run backwards, end > size catches an overrun. Example:
  // offsets {0, 2, 5} over 4 indices gives a second group [2, 5), and 5 > 4 throws.
  if (end < begin || end > v.size()) {
    throw InternalError(std::string(what) + " offsets [" + std::to_string(begin) + ", " +
                        std::to_string(end) + ") do not fit " + std::to_string(v.size()) +
                        " entries");
  }
  // The elements are copied, so each built record owns its own vector, separate from the argument
  // copy.
  return std::vector<T>(v.begin() + begin, v.begin() + end);
}

// Pairs parallel arrays by the shortest length, so trailing entries of longer arrays are dropped
// without an error.
std::size_t shortest(std::initializer_list<std::size_t> sizes) {
  return std::min(sizes);
}

// Builds the set group by group from copies of the views. Linear and allowed-category records
// throw InternalError on inconsistent lengths; one-hot groups take their count from the offsets;
// every other group pairs its parallel arrays, truncated to the shortest.
ConstraintSet assemble_constraints(const ConstraintArgs& c) {
  ConstraintSet cs;
  {
    const auto offsets = c.lin_offsets.copy();
    const auto indices = c.lin_indices.copy();
    const auto coefs = c.lin_coefs.copy();
    const auto op = c.lin_op.copy();
    const auto rhs = c.lin_rhs.copy();
    const auto policy = c.lin_policy.copy();
    // Constraint i spans offsets[i] to offsets[i + 1], so n operators need at least n + 1 offsets.
    // Example: 3 operators need 4 offsets; any extra offsets are ignored.
    if (offsets.size() < op.size() + 1) {
      throw InternalError("lin_offsets has " + std::to_string(offsets.size()) + " entries for " +
                          std::to_string(op.size()) + " linear constraints");
    }
    if (rhs.size() < op.size() || policy.size() < op.size()) {
      throw InternalError("lin_rhs and lin_policy need an entry per linear constraint");
    }
    cs.linear.reserve(op.size());
    for (std::size_t i = 0; i < op.size(); ++i) {
      LinearConstraint lc;
      // Indices and coefficients share one offsets array, so both must hold at least offsets[i +
      // 1] entries, or slice throws.
      lc.indices = slice(indices, offsets[i], offsets[i + 1], "linear constraint");
      lc.coefs = slice(coefs, offsets[i], offsets[i + 1], "linear constraint");
      lc.op = op[i];
      lc.rhs = rhs[i];
      lc.nan_policy = policy[i];
      cs.linear.push_back(std::move(lc));
    }
  }
  {
    const auto offsets = c.oh_offsets.copy();
    const auto indices = c.oh_indices.copy();
    // The group count is offsets.size() - 1; writing g + 1 < size keeps an empty offsets array
    // from underflowing and yields zero groups. Example: {0, 3, 5} gives the groups [0, 3) and [3,
    // 5).
    for (std::size_t g = 0; g + 1 < offsets.size(); ++g) {
      cs.one_hot.push_back(OneHotGroup{slice(indices, offsets[g], offsets[g + 1], "one-hot")});
    }
  }
  {
    const auto cond_idx = c.imp_cond_idx.copy();
    const auto cond_val = c.imp_cond_val.copy();
    const auto cons_idx = c.imp_cons_idx.copy();
    const auto cons_val = c.imp_cons_val.copy();
    // Example: 3 condition indices but only 2 consequence values give 2 implications.
    const std::size_t n =
        shortest({cond_idx.size(), cond_val.size(), cons_idx.size(), cons_val.size()});
    for (std::size_t k = 0; k < n; ++k) {
      cs.implications.push_back(Implication{cond_idx[k], cond_val[k], cons_idx[k], cons_val[k]});
    }
  }
  {
    const auto idx = c.am_idx.copy();
    const auto to = c.am_to.copy();
    const auto from = c.am_from.copy();
    const std::size_t n = shortest({idx.size(), to.size(), from.size()});
    for (std::size_t k = 0; k < n; ++k)
      cs.missing_moves.push_back(MissingMove{idx[k], to[k], from[k]});
  }
  {
    const auto idx = c.range_idx.copy();
    const auto lo = c.range_lo.copy();
    const auto hi = c.range_hi.copy();
    const std::size_t n = shortest({idx.size(), lo.size(), hi.size()});
    for (std::size_t k = 0; k < n; ++k) cs.ranges.push_back(RangeBound{idx[k], lo[k], hi[k]});
  }
  {
    const auto idx = c.equals_idx.copy();
    const auto val = c.equals_val.copy();
    const std::size_t n = shortest({idx.size(), val.size()});
    for (std::size_t k = 0; k < n; ++k) cs.equals.push_back(FixedValue{idx[k], val[k]});
  }
  {
    const auto idx = c.mono_idx.copy();
    const auto dir = c.mono_dir.copy();
    const std::size_t n = shortest({idx.size(), dir.size()});
    for (std::size_t k = 0; k < n; ++k) cs.monotone.push_back(MonotoneRule{idx[k], dir[k]});
  }
  if (c.ac_idx && c.ac_offsets && c.ac_words) {
    const auto idx = c.ac_idx->copy();
    const auto offsets = c.ac_offsets->copy();
    const auto words = c.ac_words->copy();
    // Same n + 1 rule as the linear offsets; words is sliced per record, so each record's offsets
    // must also fit it.
    if (offsets.size() < idx.size() + 1) {
      throw InternalError("ac_offsets has " + std::to_string(offsets.size()) + " entries for " +
                          std::to_string(idx.size()) + " allowed-category records");
    }
    for (std::size_t k = 0; k < idx.size(); ++k) {
      cs.allowed_categories.push_back(
          AllowedCategories{idx[k], slice(words, offsets[k], offsets[k + 1], "allowed-category")});
    }
  }
  // freeze is taken as given; n_features is cast straight to size_t.
  cs.freeze = c.freeze.copy();
  cs.n_features = static_cast<std::size_t>(c.n_features);
  return cs;
}

// The whole set is assembled before new_payload_object runs, so a bad argument raises before any
// instance exists.
PyObject* constraints_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_tuple_dict(kNewParams, args, kwargs);
    ConstraintArgs c = convert_args(a);
    ConstraintSet cs = assemble_constraints(c);
    return new_payload_object(type, std::move(cs));
  });
}

// Steps shared by check and repair: the two views, then the width test, which comes before any
// contiguity test.
struct RowArgs {
  Matrix x_matrix;
  Array1<double> x;
  Matrix::Shape shape;
};

// After reading both views, only the matrix width is compared with n_features (ValueError
// "expected N features, got M"); the length of x is not checked here.
RowArgs row_args(const ParamSpec& spec, const ConstraintSet& cs, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames) {
  BoundArgs a = bind_fastcall(spec, args, nargs, kwnames);
  RowArgs r;
  r.x_matrix = a.read(arg_matrix);
  r.x = a.read(arg_array<double>);
  a.finish();
  r.shape = r.x_matrix.shape();
  require_feature_count(cs.n_features, r.shape.cols);
  return r;
}

PyObject* check_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const ConstraintSet& cs = payload_of<ConstraintSet>(self);
    RowArgs r = row_args(kCheckParams, cs, args, nargs, kwnames);
    // rows may point into scratch, so scratch is declared first and stays alive until check_rows
    // returns.
    std::vector<double> scratch;
    std::span<const double> rows = r.x_matrix.read_rows(scratch);
    const std::vector<double> x = r.x.copy();
    // check_rows yields one result per row, converted to a Python bool array.
    return to_bool_array(check_rows(cs, rows, r.shape.rows, x, true));
  });
}

PyObject* repair_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const ConstraintSet& cs = payload_of<ConstraintSet>(self);
    RowArgs r = row_args(kRepairParams, cs, args, nargs, kwnames);
    // Made first: allocating may run Python code, which would void an in-place row view.
    NewMatrix out = new_matrix(r.shape.rows, cs.n_features);
    std::vector<double> scratch;
    std::span<const double> rows = r.x_matrix.read_rows(scratch);
    const std::vector<double> x = r.x.copy();
    // Repaired rows are written straight into the buffer of the array made above.
    repair_rows_into(cs, rows, out.values, x, true);
    // Hands the new array's reference to the caller.
    return out.array.release();
  });
}

// Method table ending in the all-null sentinel; each doc string begins with a signature line ended
// by "--".
PyMethodDef kMethods[] = {
    {"check", as_method(check_method), METH_FASTCALL | METH_KEYWORDS,
     "check($self, x_matrix, x)\n--\n\n"},
    {"repair", as_method(repair_method), METH_FASTCALL | METH_KEYWORDS,
     "repair($self, x_matrix, x)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Slot table: construction goes through constraints_new and destruction through payload_dealloc
// for the ConstraintSet payload; the zero entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(constraints_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<ConstraintSet>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc,
     const_cast<char*>(
         "NativeConstraints(n_features, freeze, range_idx, range_lo, range_hi, equals_idx, "
         "equals_val, mono_idx, mono_dir, lin_offsets, lin_indices, lin_coefs, lin_op, lin_rhs, "
         "lin_policy, imp_cond_idx, imp_cond_val, imp_cons_idx, imp_cons_val, oh_offsets, "
         "oh_indices, am_idx, am_to, am_from, ac_idx=None, ac_offsets=None, "
         "ac_words=None)\n--\n\n")},
    {0, nullptr},
};

// The instance size covers the payload object that holds the ConstraintSet in place.
PyType_Spec kSpec = {"builtins.NativeConstraints", sizeof(PayloadObject<ConstraintSet>), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;  // process-wide, created once, never released

}  // namespace

PyTypeObject* get_constraints_type() {
  return heap_type_once(g_type, &kSpec);
}

// The returned reference points into the object, so it stays valid only while obj is alive.
const ConstraintSet& extract_constraints_argument(PyObject* obj, const char* name) {
  PyObject* self = arg_instance(obj, get_constraints_type(), name);
  return payload_of<ConstraintSet>(self);
}

}  // namespace vorqel::py
