"""A plain-Python rendering of the genetic search, draw by draw, against the compiled one.

The generator, the normal draw, the mutation, the cells and their representatives, the initial
population, the ranking and the breeding are plain reference loops written here; scoring, the
constraint check and repair are the module's own (they have their own tests). Python floats
are IEEE doubles with one rounding per operation, so both sides must agree bit for bit.
"""

import math
import struct

import numpy as np
import pytest

import _vorqel_core as core
from test_genetic import make_constraints

INF = math.inf
NAN = math.nan
MASK64 = (1 << 64) - 1


def from_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def total_key(v):
    b = struct.unpack("<q", struct.pack("<d", v))[0]
    return b ^ 0x7FFFFFFFFFFFFFFF if b < 0 else b


# ---- the random source ------------------------------------------------------------------------

R = 3.654152885361009
V = 0.00492867323399


def _tables():
    x = [0.0] * 257
    x[0] = V / math.exp(-R * R / 2)
    x[1] = R
    for i in range(1, 255):
        x[i + 1] = math.sqrt(-2 * math.log(V / x[i] + math.exp(-x[i] * x[i] / 2)))
    f = [math.exp(-v * v / 2) for v in x]
    f[0], f[3], f[94] = 0.000477467764586655, 0.004037972593371872, 0.2064054063986793
    return x, f


ZX, ZF = _tables()


class Rng:
    M = 0x2360ED051FC65DA44385DF649FCCF645

    def __init__(self, seed):
        s, words = seed, []
        for _ in range(4):
            s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
            v = ((((s >> 18) ^ s) >> 27) & 0xFFFFFFFF)
            r = s >> 59
            words.append(((v >> r) | (v << (32 - r))) & 0xFFFFFFFF)
        self.state = ((words[2] | words[3] << 32) << 64) | words[0] | words[1] << 32 | 1

    def out(self):
        self.state = (self.state * self.M) & ((1 << 128) - 1)
        h, l = self.state >> 64, self.state & MASK64
        r, v = h >> 58, h ^ l
        return ((v >> r) | (v << (64 - r))) & MASK64

    def unit(self):
        return (self.out() >> 11) * 2.0**-53

    def index(self, lo, hi):
        r = hi - lo
        bits, width = (32, 1 << 32) if hi < (1 << 32) else (64, 1 << 64)
        m = (self.out() & (width - 1)) * r
        q, t = m >> bits, m & (width - 1)
        if t > width - r and t + (((self.out() & (width - 1)) * r) >> bits) >= width:
            q += 1
        return lo + q

    def open_unit(self):
        return from_bits((self.out() >> 12) | 0x3FF0000000000000) - 0.9999999999999999

    def gauss(self):
        while True:
            bits = self.out()
            i = bits & 0xFF
            u = from_bits((bits >> 12) | 0x4000000000000000) - 3.0
            z = u * ZX[i]
            if abs(z) < ZX[i + 1]:
                return z
            if i == 0:
                while True:
                    a = math.log(self.open_unit()) / R
                    b = math.log(self.open_unit())
                    if not a * a > -2.0 * b:
                        return a - R if u < 0 else R - a
            w = self.unit()
            if math.exp(z * z * -0.5) > ZF[i + 1] + w * (ZF[i] - ZF[i + 1]):
                return z


def mutate(rng, cur, cands, sigma, missing_ok, categorical):
    u = rng.unit()
    if missing_ok and u < 0.15:
        return NAN
    if cands and (categorical or u < 0.6):
        return cands[rng.index(0, len(cands))]
    if not cands and categorical:
        return cur
    c = 0.0 if math.isnan(cur) else cur
    s = sigma if sigma > 1e-9 else 1e-9
    return c + s * rng.gauss()


# ---- cells and their representatives ----------------------------------------------------------


def partitions(tb, n):
    out = []
    for f in range(n):
        entries = []  # [t, has_lt, has_le]
        for feat, t, lt in zip(tb.feature, tb.threshold, tb.is_lt):
            if feat != f:
                continue
            t = 0.0 if t == 0 else t
            for e in entries:
                if e[0] == t:
                    e[1 if lt else 2] = True
                    break
            else:
                entries.append([t, bool(lt), not lt])
        entries.sort(key=lambda e: total_key(e[0]))
        cells, lo, lo_open = [], -INF, True
        for t, has_lt, has_le in entries:
            if has_lt and has_le:
                cells += [(lo, t, lo_open, True), (t, t, False, False)]
                lo, lo_open = t, True
            elif has_le:
                cells.append((lo, t, lo_open, False))
                lo, lo_open = t, True
            else:
                cells.append((lo, t, lo_open, True))
                lo, lo_open = t, False
        cells.append((lo, INF, lo_open, True))
        out.append(cells)
    return out


def clamp(cell, x):
    lo, hi, lo_open, hi_open = cell
    above_lo = x > lo or (x == lo and not lo_open)
    below_hi = x < hi or (x == hi and not hi_open)
    if above_lo and below_hi:
        return x
    if x <= lo:
        if not lo_open:
            return lo
        g = np.float32(lo)
        if not (math.isnan(g) or g == np.inf):
            s = float(np.nextafter(g, np.float32(np.inf)))
            if s > lo and (s < hi or (s == hi and not hi_open)):
                return s
        return float(np.nextafter(lo, INF))
    if not hi_open:
        return hi
    g = np.float32(hi)
    if not (math.isnan(g) or g == -np.inf):
        s = float(np.nextafter(g, np.float32(-np.inf)))
        if s < hi and (s > lo or (s == lo and not lo_open)):
            return s
    return float(np.nextafter(hi, -INF))


def has_code(words, code):
    return code // 64 < len(words) and (words[code // 64] >> (code % 64)) & 1 == 1


def blocks(tb, f, card):
    """Codes grouped by their routing at every split on f, groups in order of first code."""
    splits = [i for i, feat in enumerate(tb.feature) if feat == f]
    sets = getattr(tb, "sets", {})

    def goes_left(i, k):
        if i in sets:
            return has_code(sets[i], k)
        return k < tb.threshold[i] if tb.is_lt[i] else k <= tb.threshold[i]

    groups = []
    for k in range(card):
        sig = [goes_left(i, k) for i in splits]
        for g in groups:
            if g[0] == sig:
                g[1].append(k)
                break
        else:
            groups.append((sig, [k]))
    return [codes for _, codes in groups]


def category_candidates(block_list, words, factual):
    out = []
    for block in block_list:
        codes = block if words is None else [k for k in block if has_code(words, k)]
        out += codes[:1]
    if math.isnan(factual):
        return out
    if words is not None and not (math.isfinite(factual) and factual >= 0 and
                                  factual == int(factual) and has_code(words, int(factual))):
        return out
    return out if factual in out else out + [factual]


# ---- the search -------------------------------------------------------------------------------


def reference(p, seed, population, max_generations, stall_generations, background=None):
    n, x = p.n, list(p.x)
    rng = Rng(seed)
    moves = {}
    for idx, to, frm in p.missing:
        moves.setdefault(idx, (to, frm))
    fixed = [f in p.freeze or (math.isnan(x[f]) and f not in moves) for f in range(n)]
    mutable = [f for f in range(n) if not fixed[f]]
    may_miss = [f in moves and not fixed[f] for f in range(n)]
    x0 = [0.0 if math.isnan(v) else v for v in x]
    cells = partitions(p.tb, n)
    card = getattr(p, "card", [0] * n)
    cat = [c != 0 for c in card]
    allowed = getattr(p, "allowed", {})
    cands = [[] if fixed[f] else
             category_candidates(blocks(p.tb, f, card[f]), allowed.get(f), x[f]) if cat[f] else
             [clamp(c, x0[f]) for c in cells[f]] for f in range(n)]

    pop = [list(x)]
    for f in mutable:
        for c in cands[f]:
            pop.append(list(x))
            pop[-1][f] = c
        if may_miss[f]:
            pop.append(list(x))
            pop[-1][f] = NAN
    if background is not None:
        for _ in range(min(len(background), 20)):
            i = rng.index(0, len(background))
            row = list(x)
            for f in mutable:
                if rng.unit() < 0.5:
                    row[f] = float(background[i][f])
            pop.append(row)
    m = len(mutable)
    for _ in range(max(population - len(pop), 10)):
        row = list(x)
        if m:
            k = rng.index(1, m + 1)
            order = list(mutable)
            for j in range(k):
                t = rng.index(j, m)
                order[j], order[t] = order[t], order[j]
            for f in order[:k]:
                row[f] = mutate(rng, x[f], cands[f], p.sigma[f], may_miss[f], cat[f])
        pop.append(row)

    def repair(rows):
        rows = p.cons.repair(np.array(rows, np.float64), p.xa).tolist()
        for row in rows:
            for f in range(n):
                if fixed[f]:
                    row[f] = x[f]
        return rows

    def cost(row):
        total = 0.0
        for f in range(n):
            a, b, w, s = x[f], row[f], p.weights[f], p.sigma[f]
            to, frm = moves.get(f, (0.0, 0.0))
            if math.isnan(a) and math.isnan(b):
                c = 0.0
            elif math.isnan(a):
                c = (frm * w) / s + p.lam
            elif math.isnan(b):
                c = (to * w) / s + p.lam
            elif a == b:
                c = 0.0
            else:
                c = ((1.0 if cat[f] else abs(b - a)) * w) / s + p.lam
            total += c
        return total

    pop = repair(pop)
    elite_target = max(population // 8, 4)
    children = population - elite_target if population > elite_target else 0
    best, best_row, stall, gens = INF, None, 0, 0
    while gens < max_generations:
        mat = np.array(pop, np.float64)
        score = p.model.raw_score_batch(mat)
        feasible = p.cons.check(mat, p.xa) & (p.iso.raw_score_batch(mat) >= p.min_path)
        tiers, objs = [], []
        for r, s in enumerate(score):
            hit = feasible[r] and p.lo <= s <= p.hi
            tiers.append(0 if hit else (1 if feasible[r] else 2))
            if hit:
                objs.append(cost(pop[r]))
            else:
                above, below = s - p.hi, p.lo - s
                miss = (above if above > 0 else 0.0) + (below if below > 0 else 0.0)
                objs.append(1e18 if miss >= INF else miss)
        key = lambda r: (tiers[r], total_key(math.fabs(objs[r]) if math.isnan(objs[r])
                                             else objs[r]))
        order = sorted(range(len(pop)), key=key)
        r0 = order[0]
        if tiers[r0] == 0 and best + (-1e-12) > objs[r0]:
            best, best_row, stall = objs[r0], list(pop[r0]), 0
        else:
            stall += 1
        gens += 1
        if stall >= stall_generations or gens >= max_generations:
            break
        ranked = [pop[r] for r in order]
        nxt = [list(row) for row in ranked[:min(len(pop), elite_target)]]
        parents = max(len(pop) // 2, 2)
        target = len(nxt) + children
        while len(nxt) < target:
            a, b = ranked[rng.index(0, parents)], ranked[rng.index(0, parents)]
            child = [a[k] if rng.unit() < 0.5 else b[k] for k in range(n)]
            for f in mutable:
                u = rng.unit()
                if u < 0.15:
                    child[f] = mutate(rng, child[f], cands[f], p.sigma[f], may_miss[f], cat[f])
                elif u < 0.30:
                    child[f] = x[f]
            nxt.append(child)
        pop = repair(nxt)
    return best_row, gens


# ---- the fixture ------------------------------------------------------------------------------


class Trees:
    def __init__(self, rng, n_features, n_trees, depth):
        self.feature, self.threshold, self.is_lt, self.missing_left = [], [], [], []
        self.left, self.right, self.value, self.roots = [], [], [], []
        cuts = (-1.5, -0.75, -0.25, 0.0, 0.5, 1.0, 1.25, 2.0, 3.5)
        for _ in range(n_trees):
            self.roots.append(self._grow(rng, n_features, depth, cuts))

    def _node(self, feature, threshold, is_lt, missing_left, value):
        for lst, v in ((self.feature, feature), (self.threshold, threshold), (self.is_lt, is_lt),
                       (self.missing_left, missing_left), (self.left, 0), (self.right, 0),
                       (self.value, value)):
            lst.append(v)
        return len(self.feature) - 1

    def _grow(self, rng, n_features, depth, cuts):
        if depth == 0:
            return self._node(-1, 0.0, 0, 0, float(rng.choice([-1.0, -0.5, 0.25, 0.5, 1.0])))
        n = self._node(int(rng.randint(n_features)), float(rng.choice(cuts)),
                       int(rng.randint(2)), int(rng.randint(2)), 0.0)
        left = self._grow(rng, n_features, depth - 1, cuts)
        right = self._grow(rng, n_features, depth - 1, cuts)
        self.left[n], self.right[n] = left, right
        return n

    def ensemble(self, n_features):
        return core.NativeEnsemble(
            np.array(self.feature, np.int32), np.array(self.threshold, np.float64),
            np.array(self.is_lt, np.uint8), np.array(self.missing_left, np.uint8),
            np.array(self.left, np.uint32), np.array(self.right, np.uint32),
            np.array(self.value, np.float64), np.array(self.roots, np.uint32), 0.0, "identity",
            n_features)


class Fixture:
    def __init__(self, seed):
        rs = np.random.RandomState(seed)
        self.n = 5
        self.tb = Trees(rs, self.n, 6, 2)
        self.model = self.tb.ensemble(self.n)
        self.iso = Trees(rs, self.n, 2, 1).ensemble(self.n)
        self.x = [0.3, NAN, 1.0, -0.2, 2.5]
        self.xa = np.array(self.x)
        self.freeze = [2]
        self.missing = [(1, 0.5, 2.0), (3, 1.5, 0.25), (3, 9.0, 9.0)]
        self.cons = make_constraints(self.n, freeze=self.freeze, ranges=[(4, -1.0, 3.0)],
                                     linear=[([0, 3], [1.0, 1.0], 0, 3.0)], missing=self.missing)
        self.sigma = [1.0, 0.5, 2.0, 0.25, 1e-12]
        self.weights = [1.0, 2.0, 1.0, 0.5, 1.0]
        self.lam = 0.1
        scores = self.model.raw_score_batch(rs.uniform(-2, 4, size=(400, self.n)))
        self.lo, self.hi = float(np.quantile(scores, 0.8)), INF
        self.min_path = float(np.quantile(self.iso.raw_score_batch(
            rs.uniform(-2, 4, size=(100, self.n))), 0.3))
        self.background = rs.uniform(-2, 4, size=(7, self.n))


def assert_follows_reference(p, seeds, population, max_generations, stall_generations, bg):
    """The compiled search on fixture p gives the reference's row and generation count."""
    for seed in seeds:
        want_row, want_gens = reference(p, seed, population, max_generations, stall_generations,
                                        bg)
        got_row, got_gens = core.solve_genetic_raw(
            p.model, p.cons, p.xa, p.lo, p.hi, np.array(p.sigma), np.array(p.weights), p.lam,
            background=bg, if_ensemble=p.iso, min_total_path=p.min_path, seed=seed,
            population=population, max_generations=max_generations,
            stall_generations=stall_generations, time_budget_s=INF)
        assert got_gens == want_gens
        assert (got_row is None) == (want_row is None)
        if want_row is not None:
            assert got_row.tobytes() == np.array(want_row).tobytes()


@pytest.mark.parametrize("fixture_seed", [0, 1, 2, 3])
@pytest.mark.parametrize("population,with_background", [(24, True), (9, False), (3, True)])
def test_compiled_search_follows_the_reference_draw_for_draw(fixture_seed, population,
                                                             with_background):
    p = Fixture(fixture_seed)
    bg = p.background if with_background else None
    seeds = (fixture_seed, 100 + fixture_seed, 2**64 - 1 - fixture_seed, 2**40 + fixture_seed)
    assert_follows_reference(p, seeds, population, 40, 12, bg)


class CatTrees:
    """Five small trees: features 0 (six codes) and 3 (three codes) categorical, split both by
    code sets and by thresholds; features 1 and 2 numeric."""

    # (feature, threshold, is_lt, missing_left, left, right, value, set)
    NODES = [
        (0, 0.0, 0, 0, 1, 2, 0.0, [0b11010]), (-1, 0, 0, 0, 0, 0, 1.0, None),
        (-1, 0, 0, 0, 0, 0, -0.5, None),
        (0, 2.5, 1, 1, 4, 7, 0.0, None), (1, 0.5, 0, 0, 5, 6, 0.0, None),
        (-1, 0, 0, 0, 0, 0, 0.25, None), (-1, 0, 0, 0, 0, 0, -0.25, None),
        (-1, 0, 0, 0, 0, 0, 0.5, None),
        (3, 0.0, 0, 1, 9, 10, 0.0, [0b100]), (-1, 0, 0, 0, 0, 0, 0.75, None),
        (-1, 0, 0, 0, 0, 0, -0.75, None),
        (2, 1.0, 1, 0, 12, 13, 0.0, None), (-1, 0, 0, 0, 0, 0, -0.5, None),
        (3, 0.5, 0, 0, 14, 15, 0.0, None), (-1, 0, 0, 0, 0, 0, 0.5, None),
        (-1, 0, 0, 0, 0, 0, -0.25, None),
        (1, -0.3, 1, 1, 17, 18, 0.0, None), (-1, 0, 0, 0, 0, 0, 0.3, None),
        (0, 0.0, 0, 0, 19, 20, 0.0, [0b100001]), (-1, 0, 0, 0, 0, 0, 0.4, None),
        (-1, 0, 0, 0, 0, 0, -0.1, None),
    ]
    ROOTS = [0, 3, 8, 11, 16]

    def __init__(self):
        cols = list(zip(*self.NODES))
        self.feature, self.threshold, self.is_lt = list(cols[0]), list(cols[1]), list(cols[2])
        self.sets = {i: node[7] for i, node in enumerate(self.NODES) if node[7] is not None}
        node_set, offsets, words = [], [0], []
        for node in self.NODES:
            if node[7] is None:
                node_set.append(-1)
            else:
                node_set.append(len(offsets) - 1)
                words += node[7]
                offsets.append(len(words))
        self.ensemble = core.NativeEnsemble(
            np.array(cols[0], np.int32), np.array(cols[1], np.float64),
            np.array(cols[2], np.uint8), np.array(cols[3], np.uint8),
            np.array(cols[4], np.uint32), np.array(cols[5], np.uint32),
            np.array(cols[6], np.float64), np.array(self.ROOTS, np.uint32), 0.0, "identity", 4,
            node_set=np.array(node_set, np.int32), set_offsets=np.array(offsets, np.uint32),
            set_words=np.array(words, np.uint64), cat_idx=np.array([0, 3], np.uint32),
            cat_card=np.array([6, 3], np.uint32))


class CatFixture:
    def __init__(self, x, lo):
        self.n = 4
        self.tb = CatTrees()
        self.model = self.tb.ensemble
        self.card = [6, 0, 0, 3]
        self.iso = core.NativeEnsemble(
            np.array([2, -1, -1], np.int32), np.array([2.0, 0, 0]), np.array([1, 0, 0], np.uint8),
            np.zeros(3, np.uint8), np.array([1, 0, 0], np.uint32), np.array([2, 0, 0], np.uint32),
            np.array([0.0, 1.0, -1.0]), np.array([0], np.uint32), 0.0, "identity", 4)
        self.min_path = 0.0
        self.x = list(x)
        self.xa = np.array(self.x)
        self.freeze = []
        self.missing = [(1, 0.5, 2.0), (3, 1.5, 0.25)]
        self.allowed = {0: [0b110110]}  # codes 1, 2, 4 and 5
        self.cons = make_constraints(self.n, ranges=[(2, -1.0, 3.0)], missing=self.missing,
                                     allowed=[(0, self.allowed[0])])
        self.sigma = [1.0, 0.5, 2.0, 0.25]
        self.weights = [1.0, 2.0, 1.0, 0.5]
        self.lam = 0.1
        self.lo, self.hi = lo, INF
        rs = np.random.RandomState(7)
        self.background = np.column_stack([
            rs.randint(0, 7, 9).astype(float), rs.uniform(-1, 1, 9), rs.uniform(-2, 4, 9),
            rs.randint(0, 3, 9).astype(float)])


# A factual code the allowed set refuses, one it admits, a non-integer code with no allowed-codes
# record, missing categorical values that may or may not change. Each target needs changes of
# two or more features, so no single-feature variant hits and the draws decide what is found.
@pytest.mark.parametrize("x,lo", [([3.0, 0.2, -1.0, 2.5], 2.1), ([1.0, NAN, 0.7, NAN], 2.1),
                                  ([NAN, 0.1, 0.5, 1.0], 0.5)],
                         ids=["refused", "missing", "frozen-nan"])
@pytest.mark.parametrize("population,with_background", [(24, True), (6, False)])
def test_categorical_search_follows_the_reference(x, lo, population, with_background):
    p = CatFixture(x, lo)
    bg = p.background if with_background else None
    assert_follows_reference(p, (0, 5, 2**63), population, 30, 8, bg)
