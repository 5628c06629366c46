// The options whose value before they are written is not plain zero, or that
// a set-up replaces by a default when they were not given: one row per
// option, keyed by its grammar code. A value at or below `notGiven` counts as
// not given.
//
// modrun_create starts the default blocks from `notGiven`; the FIT set-up
// (fitopt_defaults) puts `value` in place of an option that was not given.
// Where `value` equals `notGiven` the consumer decides (the kernel constants
// follow the kernel chosen, ALPHA= the test that reads it).
#pragma once
#include "grammar_codes.h"

struct OptionDefault {
  int code;          // tvg::kOpt...
  double notGiven;   // the field before the option is written
  double value;      // what the set-up uses when it was not given
};

inline constexpr OptionDefault kOptionDefaults[] = {
    {tvg::kOptMaxIter, -1, 100},          // MAXITER= of FIT: 0 is a valid limit
    {tvg::kOptMaxSubIter, 0, 30},
    {tvg::kOptConverge, 0, 0.001},
    {tvg::kOptSingular, 0, 1e-12},
    {tvg::kOptMaxErrors, 0, 50},
    {tvg::kOptKernelC, -1, -1},
    {tvg::kOptKernelE, -1, -1},
    {tvg::kOptAlpha, -1, -1},
    {tvg::kOptSolveMaxSubIter, -1, -1},
};

// The row of an option; a code without a row does not compile where the
// call is a constant expression.
consteval const OptionDefault& optionDefault(int code) {
  for (const OptionDefault& d : kOptionDefaults)
    if (d.code == code) return d;
  throw "option without a row in kOptionDefaults";
}

// `v`, or the option's default when `v` was not given.
template <typename T>
constexpr T optionOr(const OptionDefault& d, T v) {
  return (double)v <= d.notGiven ? (T)d.value : v;
}
