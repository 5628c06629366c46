#!/usr/bin/env python3
"""Reference Wald statistics of the TEST statement cases: OLS of y on x,
W = (b - b0)^2 / var(b), p = P(chi2(1) > W). Run: python3 hyptest_ref.py"""
import math

def wald(xs, ys, b0):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    a = my - b * mx
    s2 = sum((y - a - b * x) ** 2 for x, y in zip(xs, ys)) / (n - 2)
    w = (b - b0) ** 2 / (s2 / sxx)
    return w, math.erfc(math.sqrt(w / 2))

print("ten   b=2   %.15g %.15g" % wald(range(1, 11), [2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1, 18.3, 19.7], 2))
print("five  b=0.5 %.15g %.15g" % wald(range(1, 6), [1, 3, 2, 5, 4], 0.5))
