#!/usr/bin/python3
# Reference estimates of zero_derivative_test.cpp: y1 = a + b x1 on the five
# rows of zeroderiv.csv (written here), by ordinary least squares
# (numpy.linalg.lstsq) - the fit of y1 = a + b*x1 + c*0*x2, whose c does not
# change the equation. Writes zero_derivative_reference.txt: parameter
# estimate standard-error.
import os
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
rows = [(1, 2, 3.1), (2, 1, 4.9), (3, 5, 7.2), (4, 3, 8.8), (5, 4, 11.1)]
with open(os.path.join(here, 'zeroderiv.csv'), 'w') as f:
    f.write('x1,x2,y1\n' + ''.join('%d,%d,%r\n' % r for r in rows))
X = np.array([[1.0, r[0]] for r in rows])
y = np.array([r[2] for r in rows])
b, res, _, _ = np.linalg.lstsq(X, y, rcond=None)
s2 = float(res[0]) / (len(rows) - 2)
se = np.sqrt(s2 * np.diag(np.linalg.inv(X.T @ X)))
with open(os.path.join(here, 'zero_derivative_reference.txt'), 'w') as f:
    f.write('# parameter estimate stderr (make_zero_derivative_reference.py)\n')
    for n, v, s in zip('AB', b, se):
        f.write('%s %.17g %.17g\n' % (n, v, s))
