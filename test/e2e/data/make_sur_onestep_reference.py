# Two linear equations whose OLS residuals are nearly uncorrelated, and
# their SUR estimates: the generalised least squares of the stacked system
# with the residual covariance S of the OLS fits,
#   b = (X' (S^-1 (x) I) X)^-1 X' (S^-1 (x) I) y.
#   y1 = a0 + a1*x1        y2 = b0 + b1*x2
# Both equations have two parameters, so the divisor of S (n or n - 2)
# does not move the estimates. Run from this directory:
#   python3 make_sur_onestep_reference.py
# It writes sur_onestep.csv and sur_onestep_reference.txt.
import numpy as np

rng = np.random.default_rng(105003)
n = 30
x1 = rng.normal(5.0, 2.0, n)
x2 = 0.6 * x1 + rng.normal(0.0, 1.5, n)
u1 = rng.normal(size=n)
u2 = rng.normal(size=n)
u2 -= u1 * (u1 @ u2) / (u1 @ u1)
e1 = 1.0 * u1
e2 = 0.8 * u2 + 0.02 * u1
y1 = 10.0 + 2.0 * x1 + e1
y2 = 3.0 - 1.5 * x2 + e2
with open("sur_onestep.csv", "w") as f:
    f.write("x1,x2,y1,y2\n")
    for t in range(n):
        f.write("%.17g,%.17g,%.17g,%.17g\n" % (x1[t], x2[t], y1[t], y2[t]))
d = np.genfromtxt("sur_onestep.csv", delimiter=",", names=True)
X1 = np.column_stack([np.ones(n), d["x1"]])
X2 = np.column_stack([np.ones(n), d["x2"]])
b1 = np.linalg.lstsq(X1, d["y1"], rcond=None)[0]
b2 = np.linalg.lstsq(X2, d["y2"], rcond=None)[0]
R = np.column_stack([d["y1"] - X1 @ b1, d["y2"] - X2 @ b2])
S = R.T @ R / n
W = np.linalg.inv(S)
X = np.zeros((2 * n, 4))
X[:n, :2] = X1
X[n:, 2:] = X2
y = np.concatenate([d["y1"], d["y2"]])
Om = np.kron(W, np.eye(n))
b = np.linalg.solve(X.T @ Om @ X, X.T @ Om @ y)
with open("sur_onestep_reference.txt", "w") as f:
    for k, v in zip(["A0", "A1", "B0", "B1"], b1.tolist() + b2.tolist()):
        f.write("ols_%s %.17g\n" % (k, v))
    for k, v in zip(["A0", "A1", "B0", "B1"], b):
        f.write("sur_%s %.17g\n" % (k, v))
