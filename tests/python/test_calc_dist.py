"""calc_dist against a sequential single-precision reference."""
import math
import random

import pytest

from conftest import f32
from tarnvale import calc_dist

FLOOR = f32(1e-10)


def sequential_sum(terms):
    # One float32 accumulator from -0.0, terms in index order. Python's double
    # arithmetic followed by rounding to float32 gives the float32 result
    # exactly for +, *, / and sqrt (53 >= 2 * 24 + 2 bits).
    acc = -0.0
    for t in terms:
        acc = f32(acc + t)
    return acc


def reference(a, b, dist):
    a = [f32(x) for x in a]
    b = [f32(x) for x in b]
    sa = sequential_sum(f32(x * x) for x in a)
    sb = sequential_sum(f32(x * x) for x in b)
    dot = sequential_sum(f32(x * y) for x, y in zip(a, b))
    if dist == "l2sqr":
        return f32(f32(sa + sb) - f32(dot + dot))
    p = f32(f32(math.sqrt(sa)) * f32(math.sqrt(sb)))
    m = p if p > FLOOR else FLOOR
    return f32(1.0 - f32(dot / m))


FIXED = [
    ([1, 0], [0, 1], "cosine", 1.0),
    ([1, 0], [0, 1], "l2sqr", 2.0),
    ([1, 1], [1], "l2sqr", 1.0),
    ([1, 0], [1], "l2sqr", 0.0),
    ([1, 0], [1], "cosine", 0.0),
    ([], [], "cosine", 1.0),
    ([], [], "l2sqr", 0.0),
    ([0, 0, 0], [1, 2, 3], "cosine", 1.0),
    ([3, 4], [], "l2sqr", 25.0),
]


@pytest.mark.parametrize("a,b,dist,expected", FIXED)
def test_fixed_values(a, b, dist, expected):
    assert calc_dist(a, b, dist) == expected
    assert calc_dist(b, a, dist) == expected  # symmetric


def test_default_is_cosine():
    a, b = [0.3, -1.2, 5.0], [2.0, 0.1, -0.7]
    assert calc_dist(a, b) == calc_dist(a, b, "cosine") == calc_dist(a=a, b=b, dist="cosine")


def random_pairs():
    rng = random.Random(1234)
    pairs = []
    for la, lb in [(1, 1), (3, 3), (16, 16), (128, 128), (7, 3), (2, 9), (0, 5), (300, 300)]:
        for scale in (1.0, 1e-3, 1e6):
            a = [rng.uniform(-scale, scale) for _ in range(la)]
            b = [rng.uniform(-scale, scale) for _ in range(lb)]
            pairs.append((a, b))
    return pairs


@pytest.mark.parametrize("dist", ["cosine", "l2sqr"])
@pytest.mark.parametrize("a,b", random_pairs())
def test_matches_sequential_reference(a, b, dist):
    got = calc_dist(a, b, dist)
    want = reference(a, b, dist)
    assert got == want or (math.isnan(got) and math.isnan(want))
    assert math.copysign(1.0, got) == math.copysign(1.0, want)


def test_identical_vectors_l2_exactly_zero():
    rng = random.Random(5)
    v = [rng.uniform(-10, 10) for _ in range(64)]
    assert calc_dist(v, v, "l2sqr") == 0.0


@pytest.mark.parametrize("a,b,dist", [
    ([math.nan, 1.0], [1.0, 1.0], "l2sqr"),
    ([math.nan, 1.0], [1.0, 1.0], "cosine"),
    ([1.0, math.nan], [1.0], "cosine"),  # NaN only in a norm: floor denominator
    ([math.inf], [1.0], "cosine"),
    ([1e30, 1e30], [1e30], "l2sqr"),  # overflow to infinity, no error
])
def test_special_values_follow_the_reference(a, b, dist):
    got = calc_dist(a, b, dist)
    want = reference(a, b, dist)
    assert got == want or (math.isnan(got) and math.isnan(want))


def test_nan_beyond_shorter_length_uses_the_floor():
    # dot = 1 over the shared length; the product of the roots is NaN.
    assert calc_dist([1.0, math.nan], [1.0], "cosine") == f32(1.0 - f32(1.0 / FLOOR))
