// The catalog form of a stored model: a catalog entry ENTRY.MODPARMS (a
// fitted model) or ENTRY.MODSPEC (a specification) holding the list tree
// "Model State", and the entry ENTRY.MODEL holding the compiled program's
// stored records as the list tree "Model Program".
//
// The tree's root holds one sub-list named after the entry; in it, in
// order: label, modelfile, nparms, maxlag, endo, exog, resid, RESE, eqdf,
// equation, idvars, control, fiteqs, instr, Restrict, test, estimate,
// bounds, Estimates. "Estimates" holds usesmat, SMatrix, interval, cdf
// (the error models: errormodel0, errormodel1, ... with eq, dist, parms,
// distname, cdfdist, cdfparms, tails, df, percent, discrete, symtails and
// lambda; operands as unnamed texts for names and numbers for constants),
// parm, parmest (the estimates, in the order of parm), parmcov, nobs, prncmp,
// est_method, vardef, min_options, print_options and data_options. On/off
// options are texts "y" present only when on; HCCME=, SINGULAR= and the
// CHOW= and PCHOW= points are kept in full (hccme, singular, chowpnts,
// pchowpnts).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "host/lists.h"
#include "tarvelix/store/modstore.h"

struct RunContext;
struct StoredFit;
struct StoreTarget;
struct HostTable;

// The longest text a program record keeps as one item of the "Model
// Program" tree; a longer one is an array of pieces of at most this many
// bytes under the text's name, joined again when read.
inline constexpr size_t kProgramTextPiece = 65535;

// The run's list space, ready for use; null after an ERROR when the host
// has none.
HostListSpace* modfmlink_space();

// Builds the "Model State" tree of the run's model (fit null: a
// specification) in the space; 0 with *rootId, or a list code (domain
// 293) or 1 when a list could not be made.
// obsData, when not empty, is the data set of the model's observations
// (LIB.MEMBER), kept as the entry's "obsdata".
int32_t modstore_catalogtree(RunContext* run, HostListSpace* space, const std::string& entry, const std::string& label,
                             const StoredFit* fit, uint32_t* rootId, const std::string& obsData = "");


// Stores the compiled model program alone as the entry ENTRY.MODEL of
// target's catalog (created when missing), the entry the model load reads
// the program from. Says nothing: 0 stored, else nonzero with the reason
// in *why (kStatusNotReplaced after a step that logged an ERROR: the
// host warned; kStoreLoadRefused when a load would refuse the program:
// nothing written). Closes what it opened on every path.
// `grouped` false: the entry goes in place at its close whatever the step
// logged (the default store of WORK._MODEL_, which is never the user's).
int32_t modstore_saveprogram(RunContext* run, const StoreTarget& target, std::string* why, bool grouped = true);

// Removes the model of target from its catalog: the entries ENTRY.MODSPEC,
// ENTRY.MODPARMS and ENTRY.MODEL, whichever exist. Creates nothing: a
// catalog that does not exist is left so. 0 when at least one entry was
// removed; kStatusMemberMissing when the catalog or the model does not
// exist; another host status on failure (a catalog that cannot be opened
// for update is reported; the entries are removed in that order and the
// first that cannot be, a read-only one, ends the removal, so the program
// entry goes last). *removed counts the entries removed.
int32_t modstore_deletecatalog(const StoreTarget& target, int32_t* removed);

