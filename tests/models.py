"""Flatten trained tree models into the NativeEnsemble constructor's arrays.

Each `flatten_*` returns a dict of keyword arguments for `NativeEnsemble(**kw)`. Trees are laid
out one after the other, each tree's nodes a contiguous index range starting at its root.

The core compares float64 rows with float64 thresholds. Where a library casts a row to float32
before it compares, the adapter writes the float64 test that sends every float64 value where the
library's comparison sends it (see `float32_split`).

An adapter takes what one raw score over these arrays stands for exactly: a regressor or a binary
classifier (its margin, or a forest's probability of class 1). Any other model is refused: a
`TypeError` for an object the adapter does not read, a `ValueError` naming the model kind or
setting (multi-class, several outputs, a per-row base) that one score cannot stand for.

Asking for class 1 of a binary classifier, the window's lower end is where the library's own
`predict` turns to class 1, which is not always the 0.5 probability or 0 margin itself:
  - GradientBoostingClassifier: class 1 from margin 0 on (margin >= 0), so lower end 0.0.
  - HistGradientBoostingClassifier: class 1 above margin 0 only, lower end `np.nextafter(0, 1)`.
  - RandomForest / ExtraTrees classifiers: class 0 at probability exactly 0.5 (the first of two
    tied classes), lower end `np.nextafter(0.5, 1)`. The arrays' probability agrees with the
    library's to a few ulps only (see `library_raw_score`), so a row whose probability is 0.5
    in exact arithmetic may land on either side: leave a margin of 1e-12 or check with `predict`.
  - XGBClassifier: class 1 when its float32 prediction is above 0.5, measured on its float32
    margin: binary:logistic and reg:logistic from 8.940697e-08 (0x1.800002p-24) on;
    binary:hinge above 0 (from 1.4e-45, the least float32); binary:logitraw, whose prediction
    is the margin, from 0.50000006 (the float32 after 0.5). XGBoost's margin is its float32
    sum, which strays from the arrays' score (see `library_raw_score`): leave that much room.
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


def _sklearn_model(model, adapter, kinds):
    """Refuses, with a `TypeError`, an object that is none of the scikit-learn classes `kinds`
    (names in sklearn.ensemble), and an unfitted model."""
    from sklearn import ensemble
    from sklearn.utils.validation import check_is_fitted

    if not isinstance(model, tuple(getattr(ensemble, k) for k in kinds)):
        raise TypeError(f"{adapter} takes a fitted {' or '.join(kinds)}, "
                        f"not {type(model).__name__}")
    check_is_fitted(model)


def _constant_init(init):
    """Whether a GradientBoosting `init_` predicts one value for every row: "zero", or a
    scikit-learn dummy estimator (the default), except the random "stratified" one."""
    from sklearn.dummy import DummyClassifier, DummyRegressor

    if isinstance(init, str):
        return init == "zero"
    if isinstance(init, DummyClassifier):
        return init.strategy != "stratified"
    return isinstance(init, DummyRegressor)


def flatten_sklearn_gradient_boosting(model, x_sample=None):
    """GradientBoostingRegressor or binary GradientBoostingClassifier: its raw score
    (`decision_function`, the regressor's `predict`), every loss included. Splits as in
    `_add_sklearn_tree`.

    The base is the init estimator's raw prediction, which must be the same for every row:
    init "zero" or a constant scikit-learn dummy estimator (the default). A multi-class
    classifier or any other init is refused. `x_sample` is not read (kept for callers)."""
    _sklearn_model(model, "flatten_sklearn_gradient_boosting",
                   ("GradientBoostingRegressor", "GradientBoostingClassifier"))
    name = type(model).__name__
    if model.estimators_.shape[1] != 1:
        raise ValueError(f"multi-class {name} ({len(model.classes_)} classes): "
                         "flatten_sklearn_gradient_boosting takes regressors and binary "
                         "classifiers")
    if not _constant_init(model.init_):
        raise ValueError(f"{name} with init={model.init_!r}: its base differs from row to "
                         "row; flatten_sklearn_gradient_boosting takes init='zero' or a "
                         "constant dummy estimator (the default)")
    forest = _Forest(model.n_features_in_)
    for stage in model.estimators_:
        _add_sklearn_tree(forest, stage[0].tree_, model.learning_rate)
    row = np.zeros((1, model.n_features_in_), dtype=np.float32)  # a constant init ignores it
    base = float(model._raw_predict_init(row)[0, 0])
    return forest.arrays(base, "sigmoid" if hasattr(model, "classes_") else "identity")


def flatten_sklearn_random_forest(model):
    """RandomForest or ExtraTrees, a regressor or a binary classifier: the mean of the trees
    (the classifier's `predict_proba` of class 1), as leaves divided by the tree count. Splits as
    in `_add_sklearn_tree`. Several outputs, and classifiers of other than two classes, are
    refused; so is a lone decision tree."""
    _sklearn_model(model, "flatten_sklearn_random_forest",
                   ("RandomForestRegressor", "RandomForestClassifier", "ExtraTreesRegressor",
                    "ExtraTreesClassifier"))
    name = type(model).__name__
    if model.n_outputs_ != 1:
        raise ValueError(f"{name} with {model.n_outputs_} outputs: "
                         "flatten_sklearn_random_forest takes one output")
    classifier = hasattr(model, "classes_")
    if classifier and len(model.classes_) != 2:
        raise ValueError(f"{name} of {len(model.classes_)} classes: "
                         "flatten_sklearn_random_forest takes regressors and binary classifiers")
    forest = _Forest(model.n_features_in_)
    column = 1 if classifier else 0
    for est in model.estimators_:
        _add_sklearn_tree(forest, est.tree_, 1.0 / len(model.estimators_), column)
    return forest.arrays(0.0)


def _category_code(value, feature):
    """A category value as the code a category set holds: a non-negative integer below 2**32 - 1
    (the cardinality is a uint32)."""
    if not (0 <= value < 2.0**32 - 1 and value == math.floor(value)):
        raise ValueError(f"HistGradientBoosting categorical feature {feature} has the category "
                         f"{float(value)!r}: flatten_sklearn_hist_gradient_boosting takes "
                         "non-negative integer categories")
    return int(value)


def flatten_sklearn_hist_gradient_boosting(model):
    """HistGradientBoostingRegressor or binary HistGradientBoostingClassifier, native
    categorical features included: its raw score (`decision_function`; for a regressor the raw
    prediction, which `predict` gives back through the loss's link: the log of `predict` for
    the poisson and gamma losses). A multi-class classifier is refused.

    The model compares float64 rows with float64 thresholds (x <= t goes left): stored as is.

    With categorical features the model reorders its columns (categorical first) and encodes
    categories ordinally; both are undone here, so the arrays read the caller's raw columns.
    A categorical split sends left the training categories its set holds and right the other
    training categories; every value that is no training category (NaN, a code unseen in
    training, negative or past the cardinality, a fractional or huge value) goes the split's
    missing way. Nothing is truncated: 2.5 and 2.0000000000000004 are not category 2. Our set
    holds the training categories that go against the missing way (where that way is left, the
    complement of the library's set over the training categories, with the children swapped),
    and NaN goes to the other child, so every value outside the set goes the missing way. The
    categories must be non-negative integers; a feature's cardinality is its largest category
    plus one.
    """
    _sklearn_model(model, "flatten_sklearn_hist_gradient_boosting",
                   ("HistGradientBoostingRegressor", "HistGradientBoostingClassifier"))
    if model.n_trees_per_iteration_ != 1:
        raise ValueError(f"multi-class {type(model).__name__} ({len(model.classes_)} classes): "
                         "flatten_sklearn_hist_gradient_boosting takes regressors and binary "
                         "classifiers")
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
                    raw_codes[len(order) + j] = [c for c in cats if not np.isnan(c)]
            order.extend(int(c) for c in cols)
    for internal, codes in raw_codes.items():
        codes = [_category_code(c, order[internal]) for c in codes]
        raw_codes[internal] = codes
        forest.cardinality[order[internal]] = max(codes, default=-1) + 1
    for predictors in model._predictors:
        pred = predictors[0]
        nodes = pred.nodes
        bitsets = pred.raw_left_cat_bitsets
        root = forest.new_tree()
        swapped = set()
        for i, node in enumerate(nodes):
            if node["is_leaf"]:
                forest.add(value=float(node["value"]))
                continue
            f = int(node["feature_idx"])
            if node["is_categorical"]:
                words = bitsets[node["bitset_idx"]]  # 8 x uint32, 256 ordinal codes
                known = raw_codes[f]
                left = {known[c] for c in range(len(known))
                        if (int(words[c // 32]) >> (c % 32)) & 1}
                if node["missing_go_to_left"]:
                    swapped.add(i)
                    left = set(known) - left
                forest.add(feature=order[f], missing_left=False, codes=sorted(left))
            else:
                forest.add(feature=order[f], threshold=float(node["num_threshold"]),
                           missing_left=bool(node["missing_go_to_left"]))
        for i, node in enumerate(nodes):
            if not node["is_leaf"]:
                kids = root + int(node["left"]), root + int(node["right"])
                forest.link(root + i, *(kids[::-1] if i in swapped else kids))
    base = float(np.ravel(model._baseline_prediction)[0])
    return forest.arrays(base, "sigmoid" if hasattr(model, "classes_") else "identity")


# How each objective XGBoost takes writes its base score: as the margin, as a probability
# (the margin is its logit) or as a mean on the log link (the margin is its log).
_XGB_BASE = {
    **dict.fromkeys(["reg:squarederror", "reg:squaredlogerror", "reg:pseudohubererror",
                     "reg:absoluteerror", "reg:quantileerror", "binary:logitraw", "binary:hinge",
                     "rank:ndcg", "rank:map", "rank:pairwise"], "margin"),
    **dict.fromkeys(["binary:logistic", "reg:logistic"], "logit"),
    **dict.fromkeys(["count:poisson", "reg:gamma", "reg:tweedie", "survival:cox",
                     "survival:aft"], "log"),
}


def _xgb_booster(model):
    """The Booster whose margin the model's own `predict` gives: the model itself, or a
    scikit-learn wrapper's booster, cut at its best iteration when it stopped early."""
    import xgboost as xgb

    if isinstance(model, xgb.XGBModel):
        booster = model.get_booster()
        best = getattr(model, "best_iteration", None)  # the wrapper's predict stops there
        return booster if best is None else booster[: best + 1]
    if not isinstance(model, xgb.Booster):
        raise TypeError("flatten_xgboost takes an XGBoost Booster or a fitted XGBRegressor or "
                        f"XGBClassifier, not {type(model).__name__}")
    return model


def _xgb_base_margin(learner):
    """The base score as a margin, and the link, for the objectives of `_XGB_BASE`."""
    param = learner["learner_model_param"]
    objective = learner["objective"]["name"]
    if int(param.get("num_class", 0)) > 1:
        raise ValueError(f"XGBoost multi-class model ({objective}, num_class "
                         f"{param['num_class']}): flatten_xgboost takes one output: regression "
                         "and binary objectives")
    if int(param.get("num_target", 1)) > 1:
        raise ValueError(f"XGBoost model of {param['num_target']} targets: flatten_xgboost "
                         "takes one output")
    if objective not in _XGB_BASE:
        raise ValueError(f"XGBoost objective {objective}: flatten_xgboost takes "
                         + ", ".join(sorted(_XGB_BASE)))
    base = float(str(param["base_score"]).strip("[]"))
    rule = _XGB_BASE[objective]
    if rule == "logit":
        return math.log(base / (1.0 - base)), "sigmoid"
    if rule == "log":
        return math.log(base), "identity"
    return base, "identity"


def flatten_xgboost(model):
    """An XGBoost Booster, or a fitted XGBRegressor / XGBClassifier (its booster, up to its best
    iteration as its `predict` uses it): gbtree or dart, one output, categorical splits
    included; the margin (`predict(output_margin=True)`). Multi-class and multi-target models,
    gblinear and objectives outside `_XGB_BASE` are refused.

    XGBoost casts rows to float32 and sends `float32(x) < t` left, t a float32; each numeric node
    holds that test's float64 form (`float32_split`). It sends the listed categories right; our
    category sets send their codes left, so categorical nodes store the listed codes with the
    children swapped. The two agree on integer codes, negative and infinite values and NaN;
    XGBoost truncates a value that casts to a non-negative float32 to a code (0.5 and 0.999 are
    code 0, and so is -1e-300, which casts to -0.0), while a category set takes integer codes
    only and sends such a value the other way.

    A leaf's value is its `split_conditions` entry (objectives that refit their leaves, such as
    reg:absoluteerror, update that one); a dart tree's is scaled by the tree's weight. The base
    score is stored as a probability for the logistic objectives and as a mean for the log-link
    ones (count:poisson, reg:gamma, reg:tweedie, the survival objectives): its logit or its log
    is the margin.
    """
    booster = _xgb_booster(model)
    learner = json.loads(booster.save_raw("json"))["learner"]
    gbm = learner["gradient_booster"]
    if gbm["name"] not in ("gbtree", "dart"):
        raise ValueError(f"XGBoost {gbm['name']} booster: flatten_xgboost takes gbtree and dart "
                         "boosters")
    base, link = _xgb_base_margin(learner)
    n_features = int(learner["learner_model_param"]["num_feature"])
    forest = _Forest(n_features)
    types = booster.feature_types or []
    if gbm["name"] == "dart":
        trees = gbm["gbtree"]["model"]["trees"]
        weights = [np.float32(w) for w in gbm["weight_drop"]]
    else:
        trees = gbm["model"]["trees"]
        weights = [np.float32(1.0)] * len(trees)
    for tree, weight in zip(trees, weights):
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
                forest.add(value=float(np.float32(tree["split_conditions"][i]) * weight))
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
    included): what the arrays of the matching `flatten_*` stand for. A RandomForest or
    ExtraTrees classifier's is its probability of class 1; an XGBoost model's its margin; a
    HistGradientBoostingRegressor's its raw prediction (the log of `predict` for the poisson
    and gamma losses).

    It agrees with the arrays' score (`raw_score_batch`) to the rounding of the library's own
    sum, not always bit for bit. Measured on diabetes and breast-cancer models (50 to 100 trees,
    with and without NaN): GradientBoosting, HistGradientBoosting and LightGBM bit for bit;
    RandomForest and ExtraTrees within 1e-15 relative (the library averages its trees' sum, the
    arrays add leaves divided beforehand: 2.3e-13 on scores near 300, 9e-16 on probabilities);
    XGBoost, which sums in float32, within about 1e-6 of the scores' scale (2.5e-4 on scores
    near 300, 7e-7 on margins near 1).
    """
    module = type(model).__module__
    if module.startswith("xgboost"):
        if hasattr(model, "get_booster"):  # a wrapper: its predict, best iteration included
            return model.predict(x, output_margin=True).astype(np.float64)
        return model.inplace_predict(x, predict_type="margin").astype(np.float64)
    if module.startswith("lightgbm"):
        raw = model.predict(x, raw_score=True)
        dump = getattr(model, "booster_", model).dump_model()
        if dump["average_output"]:  # boosting "rf": its raw output is the sum, not the mean
            raw = raw / len(dump["tree_info"])
        return raw
    if not hasattr(model, "classes_"):
        if type(model).__name__ == "HistGradientBoostingRegressor":  # before the loss's link
            return model._raw_predict(x).ravel()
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
