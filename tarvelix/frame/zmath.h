// Guarded power, exponential and elementary functions.
//
// The numeric code runs with the invalid, divide-by-zero and overflow
// exceptions live, so powers and exponentials go through these routines:
// they test the dangerous arguments first and raise a named fault through
// the kernel's raise entry (qzRaise) instead of producing an infinity or a
// NaN silently. When the host's handler lets execution continue, each
// routine returns the value documented below. No allocation, no state.
//
//   powchk(x, y)       x to the power y. Negative x with a non-integral or
//                      huge exponent: domain fault 0xE0000001, returns
//                      DBL_MAX. y*log(x) too large: overflow fault, DBL_MAX.
//                      Zero to a negative power: divide-by-zero fault,
//                      returns DBL_MAX. 0^0 = 1.
//   expchk(x)          e to the x; x > 709.78271289339 raises the overflow
//                      fault and returns +infinity when continued.
//   safepow(x, y, st)  never raises: *st = 0 ok, 1 overflow, 2 negative base
//                      with a non-integral exponent, 3 zero base with an
//                      exponent that is not positive; on 1..3 the result is
//                      the host missing value.
//   tanhcw(x)          hyperbolic tangent.
//   acoschk(x)         arccosine in [0, pi]; |x| > 1 raises the invalid
//                      fault 0xC0000090 and returns 0.
//   asinchk(x)         arcsine; outside [-1, 1] or NaN raises the overflow
//                      fault and returns the host missing value.
//   matherr_report     builds a MathErrRecord, raises by its kind (1 invalid,
//                      2 overflow, 3 nothing) and returns the record's result.
#pragma once
#include <cstdint>

struct MathErrRecord {
  int32_t kind;          // 1 domain error, 2 overflow fault, 3 raise nothing
  const char* name;      // routine name, e.g. "acos"
  double arg1;
  double arg2;
  double result;
};

double powchk(double x, double y);
double expchk(double x);
double safepow(double x, double y, int32_t* status);
double tanhcw(double x);
double acoschk(double x);
double asinchk(double x);
double matherr_report(int32_t kind, const char* name, double arg1, double arg2, double result);
int matherr_raise(const MathErrRecord* record);
