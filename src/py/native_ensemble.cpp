// The NativeEnsemble class: owns one Ensemble, built from sixteen arguments, and scores rows.
#include <string>

#include "ir/ensemble.hpp"
#include "py/binding.hpp"
#include "py/entries.hpp"

namespace vorqel::py {
namespace {

// Names are read positionally in `assemble_ensemble`, so the order must match there. The 11
// matches the eleven parameters, feature through n_features, listed without defaults in
// `Py_tp_doc`.
const ParamSpec kNewParams{"__new__",
                           "NativeEnsemble",
                           {"feature", "threshold", "is_lt", "missing_left", "left", "right",
                            "value", "tree_roots", "base_score", "link", "n_features", "node_set",
                            "set_offsets", "set_words", "cat_idx", "cat_card"},
                           11};
const ParamSpec kScoreParams{"raw_score_batch", "NativeEnsemble", {"x"}, 1};

// Turns every nonzero byte into 1, so for example 7 becomes 1 and 0 stays 0.
std::vector<std::uint8_t> copy_flags(const Array1<std::uint8_t>& view) {
  std::vector<std::uint8_t> v = view.copy();
  for (auto& b : v) b = b != 0;
  return v;
}

// Turns an ErrorText from the builders into ValueError; otherwise it moves the value out.
template <class T>
T unwrap(OrError<T> r) {
  if (auto* e = std::get_if<ErrorText>(&r)) raise_value_error(e->text);
  return std::move(std::get<T>(r));
}

Ensemble assemble_ensemble(BoundArgs& a) {
  auto feature = a.read(arg_array<std::int32_t>);
  auto threshold = a.read(arg_array<double>);
  auto is_lt = a.read(arg_array<std::uint8_t>);
  auto missing_left = a.read(arg_array<std::uint8_t>);
  auto left = a.read(arg_array<std::uint32_t>);
  auto right = a.read(arg_array<std::uint32_t>);
  auto value = a.read(arg_array<double>);
  auto tree_roots = a.read(arg_array<std::uint32_t>);
  const double base_score = a.read(arg_f64);
  const std::string link = a.read(arg_str);
  const std::uint64_t n_features = a.read(arg_u64);
  auto node_set = a.read(arg_array_opt<std::int32_t>);
  auto set_offsets = a.read(arg_array_opt<std::uint32_t>);
  auto set_words = a.read(arg_array_opt<std::uint64_t>);
  auto cat_idx = a.read(arg_array_opt<std::uint32_t>);
  auto cat_card = a.read(arg_array_opt<std::uint32_t>);
  a.finish();

  // Only the exact strings "sigmoid" and "identity" are accepted; any other link, including a
  // different case, raises ValueError.
  std::uint8_t link_code;
  if (link == "sigmoid") {
    link_code = 1;
  } else if (link == "identity") {
    link_code = 0;
  } else {
    raise_value_error("unknown link " + link);
  }

  Ensemble e = unwrap(build_ensemble(feature.copy(), threshold.copy(), copy_flags(is_lt),
                                     copy_flags(missing_left), left.copy(), right.copy(),
                                     value.copy(), tree_roots.copy(), base_score, link_code,
                                     static_cast<std::size_t>(n_features)));
  // Category sets are attached only when node_set, set_offsets and set_words are all given; a
  // subset of them is ignored. Every feature's cardinality starts at 0.
  if (node_set && set_offsets && set_words) {
    std::vector<std::uint32_t> cardinality(e.n_features, 0);
    if (cat_idx && cat_card) {
      const std::vector<std::uint32_t> idx = cat_idx->copy();
      const std::vector<std::uint32_t> card = cat_card->copy();
      // Only the common length of `cat_idx` and `cat_card` is used, so `[2, 5]` paired with `[3]`
      // sets only feature 2 to 3. For a repeated index, the last pair wins.
      const std::size_t pairs = std::min(idx.size(), card.size());
      for (std::size_t i = 0; i < pairs; ++i) {
        if (idx[i] >= e.n_features) raise_value_error("categorical index out of range");
        cardinality[idx[i]] = card[i];
      }
    }
    e = unwrap(attach_category_sets(std::move(e), node_set->copy(), set_offsets->copy(),
                                    set_words->copy(), std::move(cardinality)));
  }
  return e;
}

// Binds the tuple and dict arguments and builds the Ensemble; `new_payload_object` then moves it
// into a fresh instance of `type`.
PyObject* ensemble_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_tuple_dict(kNewParams, args, kwargs);
    Ensemble e = assemble_ensemble(a);
    return new_payload_object(type, std::move(e));
  });
}

PyObject* raw_score_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    BoundArgs a = bind_fastcall(kScoreParams, args, nargs, kwnames);
    const Ensemble& e = payload_of<Ensemble>(self);
    Matrix x = a.read(arg_matrix);
    a.finish();
    const Matrix::Shape shape = x.shape();
    // The column count must equal `n_features` before any scoring.
    require_feature_count(e.n_features, shape.cols);
    // `read_rows` may place the rows in `scratch` and return a span over it, so `scratch` must
    // outlive `raw_score_rows`.
    std::vector<double> scratch;
    std::span<const double> rows = x.read_rows(scratch);
    return to_array(raw_score_rows(e, rows, shape.rows, true));
  });
}

PyMethodDef kMethods[] = {
    {"raw_score_batch", as_method(raw_score_batch), METH_FASTCALL | METH_KEYWORDS,
     "raw_score_batch($self, x)\n--\n\n"
     "Raw scores for a C-contiguous (n_rows, n_features) float64 matrix."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ensemble_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(payload_dealloc<Ensemble>)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "NativeEnsemble(feature, threshold, is_lt, missing_left, left, right, value, "
                    "tree_roots, base_score, link, n_features, node_set=None, set_offsets=None, "
                    "set_words=None, cat_idx=None, cat_card=None)\n--\n\n")},
    {0, nullptr},
};

// The basic size reserves room for the Ensemble payload that `ensemble_new` moves in and
// `payload_dealloc` destroys.
PyType_Spec kSpec = {"builtins.NativeEnsemble", sizeof(PayloadObject<Ensemble>), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

PyTypeObject* g_type = nullptr;  // process-wide, created once, never released

}  // namespace

PyTypeObject* get_ensemble_type() {
  return heap_type_once(g_type, &kSpec);
}

// After `create_heap_type` the slot is tested again. If it was filled meanwhile, the new type is
// dropped and the stored one is returned, so every caller gets the same type object.
PyTypeObject* heap_type_once(PyTypeObject*& slot, PyType_Spec* spec) {
  if (slot != nullptr) return slot;
  PyTypeObject* type = create_heap_type(spec);
  if (slot != nullptr) {
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  } else {
    slot = type;
  }
  return slot;
}

// If setting `__doc__` fails, the new type's reference is released before the Python error
// propagates.
PyTypeObject* create_heap_type(PyType_Spec* spec) {
  PyObject* type = check(PyType_FromSpec(spec));
  if (PyObject_SetAttrString(type, "__doc__", Py_None) < 0) {
    Py_DECREF(type);
    throw PythonErrorSet{};
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace vorqel::py
