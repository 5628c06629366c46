// CONVERT: models of the catalog form become models of the XML form.
//
//   convert model=lib.catalog.entry outmodel=lib.dataset.model;   a fitted model
//   convert spec=lib.catalog.entry outspec=lib.dataset.model;     a specification
//   convert catalog=lib.catalog outlib=lib.dataset;               every model of a catalog
//
// A model is read from its catalog entries with every check of the load
// (read.h) and written as the records of the XML form (xml/writerecords.h) with
// its companion rows (S matrix and parameter covariance), so that it loads
// and refits as it did from the catalog. Nothing of the run changes: the
// compiled program, the procedure state and the CMPMODEL option stay as
// they were. The catalog is read only, and closed on every path.
//
// In the catalog form, all models of a catalog are converted, each under
// its entry name: the fitted models first, then the specifications; a
// specification whose name a fitted model of the same catalog holds is not
// converted (one model name holds one model in a description data set) and
// a WARNING says so. A model that cannot be converted is an ERROR and the
// walk goes on with the next one.
#pragma once

struct RunContext;

// Runs the step's CONVERT request, when there is one; errors set the stop
// flag.
void modstore_convertstmt(RunContext* run);
