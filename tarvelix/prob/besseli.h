// Modified Bessel function of the first kind I_nu(x) for real nu >= 0 and
// x >= 0, as the function (form 0), as e^(-x) I_nu(x) (form 1) or as its
// logarithm (form 2; any other form counts as 0).
//
// The caller owns the record (normally on its stack), sets x, nu and form,
// and reads result. Every branch works in logarithms. bessel_i returns the
// warn word: 0 success; 1 when the arguments are invalid (result =
// -DBL_MAX), when an expansion reached its term limit (value still stored),
// or when the requested plain value would overflow (result then holds the
// logarithm). Callers treat a nonzero return as "value unusable".
// Reentrant.
#pragma once
#include <cstdint>

struct BesselIRecord {
  double x;          // in: argument
  double halfX;      // work: x/2
  double halfX2;     // work: (x/2)^2
  double nu;         // in: order
  double nuFrac;     // work: nu minus its integer part
  double twoOverX;   // work: 2/x
  double mu;         // work: order of the last series or expansion
  double logHi, logLo;  // work: log I at the recurrence's starting orders
  double result;     // out
  int32_t nuInt;     // work: integer part of nu
  int32_t startOrder;  // work: integer part of the lower starting order
  int32_t logScaled; // work: 1 when the log is that of e^(-x) I_nu(x)
  int32_t form;      // in: 0 I, 1 e^(-x) I, 2 log I
  int32_t warn;      // out
};

int32_t bessel_i(BesselIRecord* rec);
