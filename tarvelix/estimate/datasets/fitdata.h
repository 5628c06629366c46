// The FIT's side of its input and output data sets: what the readers and
// writers of the observation loop's subsystem (obsloop/readers.h,
// obsloop/outdata.h) take from the estimation state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RunContext;
struct SymbolRecord;

// The labels of the GMM moment conditions in the order of the GMM weight
// matrix: for each equation of the GMM problem, each of its instruments,
// as "EQUATION,INSTRUMENT" (the constant instrument is "1").
std::vector<std::string> zeltest_vdatlabels(RunContext* run);

// A start value that ESTDATA= gave a parameter: the start the estimation
// keeps for the task (modparmin_readestdata's onStart).
void zeltest_eststart(RunContext* run, SymbolRecord* parm, double value);

// Writes the estimates row of one method and, with `writeCov`, one row per
// parameter holding its row of `cov` (n x n, full); elements whose state is
// not '1' (in `state`, n characters) are missing. The parameters are the
// main problem's, then the variance stage's.
void zeltest_putoutest(RunContext* run, int holder, const char* method, bool converged, int32_t nused,
                       const double* est, bool writeCov, const double* cov, const char* state);

// OUTV= layout: BY variables, _TYPE_, EQ_ROW, EQ_COL, INST_ROW, INST_COL
// (as long as the longest equation or instrument name) and VALUE.
bool modoutes_putoutv(RunContext* run);

// Defines OUT= for the main estimation problem of the FIT.
bool modoutd_defout(RunContext* run);

// Writes the rows of the current observation (after the model program ran
// at the final estimates of `method`); `failed` marks an observation the
// program could not evaluate.
void modoutd_putobs(RunContext* run, const char* method, bool failed);
