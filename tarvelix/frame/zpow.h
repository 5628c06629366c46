// The general power under powchk, private to frame (and its tests).
//
//   fdpow(x, y)   x to the power y without raising anything, within one unit
//                 in the last place of the correctly rounded power. Its
//                 results where the library's pow gives another:
//                   - a result beyond the range of a double (y log2|x| at or
//                     above 1024, or |y| > 2^31 with |x| away from 1) is the
//                     host missing value, whatever the sign, not an infinity;
//                   - one at or below 2^-1075 is +0 whatever the sign, not -0;
//                   - 1 to a NaN power is NaN, not 1.
//                 y = 2 and y = -1 are x*x and 1/x, and they overflow to an
//                 infinity as the product and the quotient do; y = 1/2 is the
//                 square root for x >= 0. Everything else follows the
//                 library: x^0 = 1 (also for a NaN x), negative x to a
//                 non-integral power is NaN, +-0, +-1 and +-inf give the
//                 exact results, a negative base to an odd power is negative.
#pragma once

double fdpow(double x, double y);
