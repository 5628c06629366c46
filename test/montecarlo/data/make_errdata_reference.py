#!/usr/bin/python3
# Reference values of the error-data statistics: Kendall's tau-b and
# Spearman's rank correlation (SciPy) on data with ties, and the
# eigen-decomposition of the cross products of standardised data (NumPy).
# Writes errdata_rank_ref.csv and errdata_pca_ref.csv next to this script.
import os
import numpy as np
from scipy import stats

here = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(20261215)

cases = []
# Heavy ties in both variables.
x = rng.integers(0, 5, 40).astype(float)
y = np.round(x + rng.normal(0, 1.5, 40))
cases.append(("ties", x, y))
# Continuous, negatively related.
x = rng.normal(size=200)
y = -0.6 * x + rng.standard_t(4, size=200)
cases.append(("continuous", x, y))
# Ties in x only, with pairs tied in both.
x = np.array([1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5, 5], dtype=float)
y = np.array([2, 2, 1, 3, 3, 0, 4, 4, 5, 6, 6, 1], dtype=float)
cases.append(("jointties", x, y))
# Short.
x = np.array([3.0, 1.0, 2.0])
y = np.array([1.0, 2.0, 2.0])
cases.append(("three", x, y))

with open(os.path.join(here, "errdata_rank_ref.csv"), "w") as f:
    f.write("case,n,kendall,spearman,x,y\n")
    for name, x, y in cases:
        tau = stats.kendalltau(x, y).statistic
        rho = stats.spearmanr(x, y).statistic
        f.write("%s,%d,%.17g,%.17g,%s,%s\n" % (name, len(x), tau, rho,
                " ".join("%.17g" % v for v in x), " ".join("%.17g" % v for v in y)))

# Principal components: 50 rows of 4 correlated variables; the data, then
# the eigenvalues and eigenvectors (largest first) of Z'Z where each column
# is divided by sqrt(sum x^2 / (T - 1)) and each row by sqrt(T - 1).
T, p = 50, 4
A = np.array([[1, 0, 0, 0], [0.8, 0.6, 0, 0], [0.3, 0.2, 0.9, 0], [0.1, -0.5, 0.2, 0.8]])
X = rng.normal(size=(T, p)) @ A.T
S = T - 1
Z = X / np.sqrt(S)
q = np.sqrt((Z * Z).sum(axis=0))
Z = Z / q
w, V = np.linalg.eigh(Z.T @ Z)
order = np.argsort(w)[::-1]
w, V = w[order], V[:, order]
with open(os.path.join(here, "errdata_pca_ref.csv"), "w") as f:
    f.write("# rows: data T x p; then 'eig' rows: eigenvalue, eigenvector; then 'scale' row\n")
    for r in X:
        f.write("data," + ",".join("%.17g" % v for v in r) + "\n")
    for c in range(p):
        f.write("eig,%.17g," % w[c] + ",".join("%.17g" % v for v in V[:, c]) + "\n")
    f.write("scale," + ",".join("%.17g" % v for v in q) + "\n")
