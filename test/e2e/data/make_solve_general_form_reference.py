# SOLVE of y1 and a where a has no equation of its own and the general-form
# equation eq.z involves y1 and a:
#   eq.z = a + y1 - 3*x      (0 at the solution)
#   y1   = 1 + 0.5*a
# solved with numpy's linear solve for x = 1, 2, 4.
# Run from this directory:
#   /usr/bin/python3 make_solve_general_form_reference.py > solve_general_form_reference.txt
# Lines: x y1 a
import numpy as np

for x in (1.0, 2.0, 4.0):
    y1, a = np.linalg.solve(np.array([[1.0, 1.0], [1.0, -0.5]]), np.array([3 * x, 1.0]))
    print(repr(x), repr(float(y1)), repr(float(a)))
