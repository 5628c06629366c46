# Reference values of the three-species stiff kinetics for the stiff integrator's tests
# (test/integrate/odeint_test.cpp): two independent stiff solvers of SciPy at a
# tight tolerance; the script stops when they disagree by more than 1e-9
# relative, and prints the first one's values.
#   /usr/bin/python3 make_kinetics_reference.py
import numpy as np
from scipy.integrate import solve_ivp


def kinetics(t, y):
    y3 = 1 - y[0] - y[1]
    return [-0.04 * y[0] + 1e4 * y[1] * y3,
            0.04 * y[0] - 1e4 * y[1] * y3 - 3e7 * y[1] ** 2]


def jac(t, y):
    y3 = 1 - y[0] - y[1]
    return [[-0.04 - 1e4 * y[1], 1e4 * y3 - 1e4 * y[1]],
            [0.04 + 1e4 * y[1], -1e4 * y3 + 1e4 * y[1] - 6e7 * y[1]]]


times = [0.4, 4, 40, 400, 4000, 40000, 400000]
a = solve_ivp(kinetics, (0, 4e5), [1, 0], method="Radau", t_eval=times, jac=jac,
              rtol=1e-13, atol=1e-20)
b = solve_ivp(kinetics, (0, 4e5), [1, 0], method="LSODA", t_eval=times, jac=jac,
              rtol=1e-12, atol=1e-20)
rel = np.abs(a.y - b.y) / np.abs(a.y)
assert rel.max() < 1e-9, rel.max()
print("t,y1,y2")
for i, t in enumerate(times):
    print("%.17g,%.17g,%.17g" % (t, a.y[0, i], a.y[1, i]))
