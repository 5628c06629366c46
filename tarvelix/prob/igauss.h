// Distribution function of the inverse Gaussian (Wald) distribution with
// mean 1 and shape lambda:
//   F(x) = Phi(sqrt(lambda/x)(x - 1)) + e^(2 lambda) Phi(-sqrt(lambda/x)(x + 1)).
// The factor e^(2 lambda) is merged with the normal tail so it never
// overflows. Pure function; the caller guarantees x >= 0 and lambda >= 0.
#pragma once

double igauss_cdf(double x, double lambda);
