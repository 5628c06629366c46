// The name lists a stored model keeps beside its equations and residuals,
// in the order the XML form writes them: the XML form's VariableList
// Subtype and the catalog form's item. CONVERT and the catalog reader walk
// this table, so that a list one form keeps is one the other keeps too.
#pragma once

struct StoredNameList {
  const char* xmlName;
  const char* catalogItem;  // in the model's list ("parm" of a fitted model is in its Estimates)
  bool fitOnly;             // kept for a fitted model only
};

inline constexpr StoredNameList kStoredNameLists[] = {
    {"Endogenous", "endo", false}, {"Exogenous", "exog", false},   {"Instrument", "instr", false},
    {"Parameters", "parm", false}, {"IdVars", "idvars", true},     {"Control", "control", false},
    {"OutVars", "outvars", false}, {"FitEqs", "fiteqs", false}};
