# ONEPASS of the simultaneous model
#   y1 = 1 + 0.5*y2 + x
#   y2 = 2 - 0.25*y1 + 0.5*x
# over the four rows below: each equation evaluated once at the row's data
# values of the other variables (one execution of the program, whatever
# the order of the statements), next to the full simultaneous solution
# (numpy's linear solve), which ONEPASS does not reach.
# Run from this directory:
#   /usr/bin/python3 make_solve_onepass_reference.py > solve_onepass_reference.txt
# Lines: ONEPASS|SOLVED obs y1 y2
import numpy as np

rows = [(1, 0.0, 3.1, 1.9), (2, 1.0, 4.8, 2.2), (3, 2.0, 6.7, 2.4), (4, 3.0, 8.2, 2.9)]
for obs, x, y1, y2 in rows:
    print("ONEPASS", obs, repr(1 + 0.5 * y2 + x), repr(2 - 0.25 * y1 + 0.5 * x))
for obs, x, y1, y2 in rows:
    s = np.linalg.solve(np.array([[1.0, -0.5], [0.25, 1.0]]), np.array([1 + x, 2 + 0.5 * x]))
    print("SOLVED", obs, repr(float(s[0])), repr(float(s[1])))
