"""Flatten trained tree models into the NativeEnsemble constructor's arrays.

Each `flatten_*` returns a dict of keyword arguments for `NativeEnsemble(**kw)`. Trees are laid
out one after the other, each tree's nodes a contiguous index range starting at its root.

The core compares float64 rows with float64 thresholds. Where a library casts a row to float32
before it compares, the adapter writes the float64 test that sends every float64 value where the
library's comparison sends it (see `float32_split`).
"""

import json
import math

import numpy as np


# From here up, a float64 value rounds to float32 +inf: the midpoint between the largest float32
# and 2**128, whose tie goes to the even 2**128, which overflows.
_FLOAT32_OVERFLOW = 2.0**128 - 2.0**103


def float32_split(t, strict):
    """The float64 test `(threshold, is_lt)` equal to the library's `float32(x) <= t`
    (`float32(x) < t` when `strict`), t a float64, the cast rounding to nearest with ties to even
    and overflowing to +-inf.

    The cast is monotone, so the float32 values that pass are those up to some y, and the
    float64 values that pass are those below the midpoint m between y and the next float32 up,
    and m itself when m rounds down to y: `x <= m` then, `x < m` when m rounds up. With y = +inf
    every value passes, with no y none does; a NaN t lets none pass, as the core's NaN threshold
    does. NaN rows go by the node's missing direction, as before.
    """
    t = float(t)
    if math.isnan(t):
        return t, False
    with np.errstate(over="ignore"):
        y = np.float64(t).astype(np.float32)
        if not (float(y) < t if strict else float(y) <= t):  # in float64, not float32
            if y == -np.inf:
                return -math.inf, True
            y = np.nextafter(y, np.float32(-np.inf))
        if y == np.inf:
            return math.inf, False
        up = np.nextafter(y, np.float32(np.inf))
        if y == -np.inf:
            m = -_FLOAT32_OVERFLOW
        elif up == np.inf:
            m = _FLOAT32_OVERFLOW
        else:
            m = (float(y) + float(up)) / 2.0  # exact: 25 significant bits at most
        rounds_up = np.float64(m).astype(np.float32) != y
    return m, bool(rounds_up)


class _Forest:
    """Accumulates nodes of several trees into the flat per-node lists."""

    def __init__(self, n_features):
        self.n_features = n_features
        self.feature, self.threshold, self.is_lt, self.missing_left = [], [], [], []
        self.left, self.right, self.value, self.node_set = [], [], [], []
        self.roots = []
        self.set_offsets, self.set_words = [0], []
        self.cardinality = {}

    def new_tree(self):
        self.roots.append(len(self.feature))
        return len(self.feature)

    def add(self, feature=-1, threshold=0.0, is_lt=False, missing_left=False, value=0.0, codes=None):
        """Appends a node; children are set later with `link`. Returns its index."""
        self.feature.append(feature)
        self.threshold.append(threshold)
        self.is_lt.append(1 if is_lt else 0)
        self.missing_left.append(1 if missing_left else 0)
        self.left.append(0)
        self.right.append(0)
        self.value.append(value)
        if codes is None:
            self.node_set.append(-1)
        else:
            self.node_set.append(len(self.set_offsets) - 1)
            codes = [int(c) for c in codes]
            words = [0] * ((max(codes) // 64 + 1) if codes else 0)
            for c in codes:
                words[c // 64] |= 1 << (c % 64)
            self.set_words.extend(words)
            self.set_offsets.append(len(self.set_words))
        return len(self.feature) - 1

    def link(self, node, left, right):
        self.left[node] = left
        self.right[node] = right

    def arrays(self, base_score, link="identity"):
        kw = dict(
            feature=np.array(self.feature, dtype=np.int32),
            threshold=np.array(self.threshold, dtype=np.float64),
            is_lt=np.array(self.is_lt, dtype=np.uint8),
            missing_left=np.array(self.missing_left, dtype=np.uint8),
            left=np.array(self.left, dtype=np.uint32),
            right=np.array(self.right, dtype=np.uint32),
            value=np.array(self.value, dtype=np.float64),
            tree_roots=np.array(self.roots, dtype=np.uint32),
            base_score=float(base_score),
            link=link,
            n_features=self.n_features,
        )
        if any(s >= 0 for s in self.node_set):
            kw.update(
                node_set=np.array(self.node_set, dtype=np.int32),
                set_offsets=np.array(self.set_offsets, dtype=np.uint32),
                set_words=np.array(self.set_words, dtype=np.uint64),
                cat_idx=np.array(sorted(self.cardinality), dtype=np.uint32),
                cat_card=np.array([self.cardinality[f] for f in sorted(self.cardinality)],
                                  dtype=np.uint32),
            )
        return kw


def _add_sklearn_tree(forest, tree, scale, column=0):
    """One fitted sklearn `tree_`; leaf values (column `column` of `value`) multiplied by `scale`.

    scikit-learn casts rows to float32 and sends `float32(x) <= t` left, t a float64 (often a
    midpoint of two float32 values); each node holds that test's float64 form (`float32_split`).
    """
    root = forest.new_tree()
    missing = getattr(tree, "missing_go_to_left", None)
    for i in range(tree.node_count):
        leaf = tree.children_left[i] < 0
        threshold, is_lt = (0.0, False) if leaf else float32_split(tree.threshold[i], False)
        forest.add(
            feature=-1 if leaf else int(tree.feature[i]),
            threshold=threshold,
            is_lt=is_lt,
            missing_left=bool(missing[i]) if missing is not None and not leaf else False,
            value=scale * float(tree.value[i][0, column]) if leaf else 0.0,
        )
    for i in range(tree.node_count):
        if tree.children_left[i] >= 0:
            forest.link(root + i, root + int(tree.children_left[i]),
                        root + int(tree.children_right[i]))


def flatten_sklearn_gradient_boosting(model, x_sample):
    """GradientBoostingRegressor or binary GradientBoostingClassifier: its raw score
    (`decision_function`, the regressor's `predict`). Splits as in `_add_sklearn_tree`."""
    forest = _Forest(model.n_features_in_)
    for stage in model.estimators_:
        _add_sklearn_tree(forest, stage[0].tree_, model.learning_rate)
    base = float(model._raw_predict_init(np.asarray(x_sample[:1], dtype=np.float32))[0, 0])
    return forest.arrays(base, "sigmoid" if hasattr(model, "classes_") else "identity")


def flatten_sklearn_random_forest(model):
    """RandomForest or ExtraTrees, a regressor or a binary classifier: the mean of the trees
    (the classifier's `predict_proba` of class 1), as leaves divided by the tree count. Splits as
    in `_add_sklearn_tree`."""
    forest = _Forest(model.n_features_in_)
    column = 1 if hasattr(model, "classes_") else 0
    for est in model.estimators_:
        _add_sklearn_tree(forest, est.tree_, 1.0 / len(model.estimators_), column)
    return forest.arrays(0.0)


def flatten_sklearn_hist_gradient_boosting(model):
    """HistGradientBoosting{Regressor,Classifier} (binary), native categorical features.

    The model compares float64 rows with float64 thresholds (x <= t goes left): stored as is.

    With categorical features the model reorders its columns (categorical first) and encodes
    categories ordinally; both are undone here, so the arrays read the caller's raw columns.
    """
    forest = _Forest(model.n_features_in_)
    order = list(range(model.n_features_in_))  # internal column -> caller's column
    raw_codes = {}  # internal categorical column -> raw category value of each ordinal code
    pre = getattr(model, "_preprocessor", None)
    if pre is not None:
        order = []
        for name, transformer, mask in pre.transformers_:
            cols = list(np.flatnonzero(mask)) if np.asarray(mask).dtype == bool else list(mask)
            if name == "encoder":
                for j, cats in enumerate(transformer.categories_):
                    raw_codes[len(order) + j] = [int(c) for c in cats if not np.isnan(c)]
            order.extend(int(c) for c in cols)
    for internal, codes in raw_codes.items():
        forest.cardinality[order[internal]] = max(codes, default=-1) + 1
    for predictors in model._predictors:
        pred = predictors[0]
        nodes = pred.nodes
        bitsets = pred.raw_left_cat_bitsets
        root = forest.new_tree()
        for node in nodes:
            if node["is_leaf"]:
                forest.add(value=float(node["value"]))
                continue
            f = int(node["feature_idx"])
            if node["is_categorical"]:
                words = bitsets[node["bitset_idx"]]  # 8 x uint32, 256 codes
                codes = [c for c in range(256) if (int(words[c // 32]) >> (c % 32)) & 1]
                if f in raw_codes:
                    codes = [raw_codes[f][c] for c in codes if c < len(raw_codes[f])]
                forest.add(feature=order[f], missing_left=bool(node["missing_go_to_left"]),
                           codes=codes)
            else:
                forest.add(feature=order[f], threshold=float(node["num_threshold"]),
                           missing_left=bool(node["missing_go_to_left"]))
        for i, node in enumerate(nodes):
            if not node["is_leaf"]:
                forest.link(root + i, root + int(node["left"]), root + int(node["right"]))
    base = float(np.ravel(model._baseline_prediction)[0])
    return forest.arrays(base, "sigmoid" if hasattr(model, "classes_") else "identity")


def _xgb_base_margin(config):
    param = config["learner"]["learner_model_param"]
    base = float(str(param["base_score"]).strip("[]"))
    objective = config["learner"]["objective"]["name"]
    if objective.startswith("binary:logistic") or objective == "reg:logistic":
        return math.log(base / (1.0 - base)), "sigmoid"
    return base, "identity"


def flatten_xgboost(booster):
    """An XGBoost Booster (gbtree, one output); categorical splits included.

    XGBoost casts rows to float32 and sends `float32(x) < t` left, t a float32; each numeric node
    holds that test's float64 form (`float32_split`). It sends the listed categories right; our
    category sets send their codes left, so categorical nodes store the listed codes with the
    children swapped. The two agree on integer codes, negative and infinite values and NaN;
    XGBoost truncates a fractional value to a code, which a category set does not.
    """
    model = json.loads(booster.save_raw("json"))
    learner = model["learner"]
    n_features = int(learner["learner_model_param"]["num_feature"])
    forest = _Forest(n_features)
    types = booster.feature_types or []
    trees = learner["gradient_booster"]["model"]["trees"]
    for tree in trees:
        root = forest.new_tree()
        lc, rc = tree["left_children"], tree["right_children"]
        split_type = tree.get("split_type", [0] * len(lc))
        cat_nodes = tree.get("categories_nodes", [])
        cat_segments = tree.get("categories_segments", [])
        cat_sizes = tree.get("categories_sizes", [])
        cats = tree.get("categories", [])
        cat_of = {n: cats[s:s + z] for n, s, z in zip(cat_nodes, cat_segments, cat_sizes)}
        for i in range(len(lc)):
            if lc[i] == -1:
                forest.add(value=float(np.float32(tree["base_weights"][i])))
            elif split_type[i] == 1:
                forest.add(feature=tree["split_indices"][i], missing_left=not tree["default_left"][i],
                           codes=cat_of.get(i, []))
            else:
                threshold, is_lt = float32_split(np.float32(tree["split_conditions"][i]),
                                                 strict=True)
                forest.add(feature=tree["split_indices"][i], threshold=threshold, is_lt=is_lt,
                           missing_left=bool(tree["default_left"][i]))
        for i in range(len(lc)):
            if lc[i] != -1:
                if split_type[i] == 1:
                    forest.link(root + i, root + rc[i], root + lc[i])
                else:
                    forest.link(root + i, root + lc[i], root + rc[i])
    for f, t in enumerate(types):
        if t == "c":
            codes = [c for tree in trees for c in tree.get("categories", [])]
            forest.cardinality[f] = max(codes, default=-1) + 1
    base, link = _xgb_base_margin(model)
    return forest.arrays(base, link)


# LightGBM reads a row value within this distance of zero as 0.0 (the float32 1e-35, widened).
_LIGHTGBM_ZERO = 1.0000000180025095e-35


def _lightgbm_booster(model):
    """The Booster behind `model`: the Booster itself or a fitted scikit-learn wrapper's."""
    try:
        import lightgbm
    except ImportError:
        lightgbm = None
    if lightgbm is not None and isinstance(model, lightgbm.Booster):
        return model
    if lightgbm is not None and isinstance(model, lightgbm.LGBMModel):
        try:
            return model.booster_
        except AttributeError:  # LightGBM's not-fitted error is one
            raise TypeError(f"flatten_lightgbm takes a fitted {type(model).__name__}: "
                            "this one is not fitted yet") from None
    raise TypeError("flatten_lightgbm takes a lightgbm.Booster or a fitted LGBMRegressor / "
                    f"LGBMClassifier, not {type(model).__module__}.{type(model).__qualname__}")


def _lightgbm_numeric_split(t):
    """The test `(threshold, is_lt)` equal to LightGBM's `x <= t` once a value within
    `_LIGHTGBM_ZERO` of zero reads as 0.0. That mapping is monotone, so the values that pass
    are still a down-set; it moves only where t falls inside the band."""
    if -_LIGHTGBM_ZERO <= t < 0.0:  # the band reads as 0 > t: only values below it pass
        return -_LIGHTGBM_ZERO, True
    if 0.0 <= t < _LIGHTGBM_ZERO:  # the band reads as 0 <= t: all of it passes
        return _LIGHTGBM_ZERO, False
    return t, False


def _lightgbm_tree_numbers(booster):
    """Per tree, its split thresholds and leaf values by split and leaf index, and whether its
    leaves are linear, from the model text: the dump writes numbers beyond 1e300 in magnitude
    as +-1e300 (the split that sets -inf apart sits at -1.7976931348623157e308)."""
    trees = []
    text = booster.model_to_string().split("\nend of trees")[0]
    for block in text.split("\nTree=")[1:]:
        fields = dict(line.split("=", 1) for line in block.splitlines()[1:] if "=" in line)
        trees.append(([float(v) for v in fields["threshold"].split()],
                      [float(v) for v in fields["leaf_value"].split()],
                      fields.get("is_linear", "0") != "0"))
    return trees


def flatten_lightgbm(model):
    """A LightGBM Booster, or the fitted LGBMRegressor / LGBMClassifier wrapping one (its
    `booster_`), with one output: its raw score, `predict(raw_score=True)`.

    LightGBM compares float64 rows with float64 thresholds, x <= t going left, after reading
    every value within 1.0000000180025095e-35 of zero (the float32 1e-35) as 0.0: a threshold
    inside that band becomes the band's end, `x < -1.0000000180025095e-35` for a threshold in
    [-1.0000000180025095e-35, 0) (LightGBM writes one for a feature whose values are {-1, 0}),
    `x <= 1.0000000180025095e-35` for one in [0, 1.0000000180025095e-35). A NaN goes the split's
    default way when the feature had missing values in training (missing type NaN), and is
    read as 0.0 when it had none (missing type None).

    A categorical split sends left the integer codes of its set; NaN, negative codes, codes
    beyond the set and the infinities go right, as the arrays' category sets send them.
    LightGBM truncates any other value toward zero before it looks the code up (2.7 reads as
    code 2, and every value in (-1, 1), the zero band included, as code 0); a category set
    sends such a value right. A categorical feature's cardinality counts every category seen
    in training.

    With boosting "rf" the model's prediction is the mean of its trees while its
    `predict(raw_score=True)` is their sum: the arrays hold the mean, leaves divided by the tree
    count, as `library_raw_score` does (equal to rounding).

    Refused with ValueError: more than one output (objective multiclass or multiclassova),
    `linear_tree` (leaves linear in the row) and `zero_as_missing` (0 and NaN sent the default
    way whatever the threshold, which the arrays could hold only by copying subtrees).
    """
    booster = _lightgbm_booster(model)
    dump = booster.dump_model()
    if dump["num_class"] != 1 or dump["num_tree_per_iteration"] != 1:
        raise ValueError(f"LightGBM model with num_class={dump['num_class']} (objective "
                         f"{dump['objective']}): flatten_lightgbm takes models with one output")
    trees = dump["tree_info"]
    numbers = _lightgbm_tree_numbers(booster)
    if len(numbers) != len(trees):
        raise ValueError(f"LightGBM model text holds {len(numbers)} trees, its dump "
                         f"{len(trees)}")
    if any(linear for _, _, linear in numbers):
        raise ValueError("LightGBM model with linear_tree: flatten_lightgbm takes constant "
                         "leaves (linear_tree=False)")
    n_average = len(trees) if dump["average_output"] else 1
    forest = _Forest(dump["max_feature_idx"] + 1)
    # Every category seen in training is a code, also one that no set holds (the search offers
    # codes below the cardinality only); LightGBM lists -1 among them, which is no code.
    for f, name in enumerate(dump["feature_names"]):
        seen = [int(c) for c in dump["feature_infos"].get(name, {}).get("values", []) if c >= 0]
        if seen:
            forest.cardinality[f] = max(seen) + 1

    def walk(node, thresholds, leaves):
        if "split_index" not in node:
            return forest.add(value=leaves[node.get("leaf_index", 0)] / n_average)
        f = node["split_feature"]
        missing_type = node.get("missing_type", "None")
        if missing_type == "Zero":
            raise ValueError("LightGBM model trained with zero_as_missing=True: "
                             "flatten_lightgbm takes missing types None and NaN "
                             "(zero_as_missing=False)")
        if node["decision_type"] == "==":
            codes = [int(c) for c in str(node["threshold"]).split("||")]
            forest.cardinality[f] = max(forest.cardinality.get(f, 0), max(codes) + 1)
            i = forest.add(feature=f, missing_left=False, codes=codes)
        else:
            t, is_lt = _lightgbm_numeric_split(thresholds[node["split_index"]])
            if missing_type == "NaN":
                nan_left = bool(node["default_left"])
            else:  # read as 0.0
                nan_left = 0.0 < t if is_lt else 0.0 <= t
            i = forest.add(feature=f, threshold=t, is_lt=is_lt, missing_left=nan_left)
        left = walk(node["left_child"], thresholds, leaves)
        right = walk(node["right_child"], thresholds, leaves)
        forest.link(i, left, right)
        return i

    for info, (thresholds, leaves, _) in zip(trees, numbers):
        forest.new_tree()
        walk(info["tree_structure"], thresholds, leaves)
    return forest.arrays(0.0)


def library_raw_score(model, x):
    """The model's own raw score of float64 rows, from the library's predictor (its float32 cast
    included): what the arrays of the matching `flatten_*` score. A RandomForest or ExtraTrees
    classifier's is its probability of class 1."""
    module = type(model).__module__
    if module.startswith("xgboost"):
        return model.inplace_predict(x, predict_type="margin").astype(np.float64)
    if module.startswith("lightgbm"):
        raw = model.predict(x, raw_score=True)
        dump = getattr(model, "booster_", model).dump_model()
        if dump["average_output"]:  # boosting "rf": its raw output is the sum, not the mean
            raw = raw / len(dump["tree_info"])
        return raw
    if not hasattr(model, "classes_"):
        return model.predict(x)
    if hasattr(model, "decision_function"):
        return model.decision_function(x)
    return model.predict_proba(x)[:, 1]


def walk_paths(kw, row):
    """A plain tree walker: the nodes the row visits in each tree, root to leaf, as the
    constructor's arrays define them."""
    node_set = kw.get("node_set")
    use_sets = all(kw.get(k) is not None for k in ("node_set", "set_offsets", "set_words"))
    paths = []
    for root in kw["tree_roots"]:
        n = int(root)
        path = [n]
        while kw["feature"][n] >= 0:
            v = float(row[kw["feature"][n]])
            if math.isnan(v):
                go_left = bool(kw["missing_left"][n])
            elif use_sets and node_set[n] >= 0:
                k = int(node_set[n])
                lo, hi = int(kw["set_offsets"][k]), int(kw["set_offsets"][k + 1])
                go_left = False
                if math.isfinite(v) and v >= 0 and v == math.floor(v) and v < 2.0**63:
                    c = int(v)
                    if c // 64 < hi - lo:
                        go_left = bool((int(kw["set_words"][lo + c // 64]) >> (c % 64)) & 1)
            elif kw["is_lt"][n]:
                go_left = v < kw["threshold"][n]
            else:
                go_left = v <= kw["threshold"][n]
            n = int(kw["left"][n] if go_left else kw["right"][n])
            path.append(n)
        paths.append(path)
    return paths


def walk_score(kw, row):
    """The raw score as the constructor's arrays define it, from `walk_paths`."""
    s = float(kw["base_score"])
    for path in walk_paths(kw, row):
        s = s + float(kw["value"][path[-1]])
    return s
