// The statements that manage stored models, run at the end of the step.
//
// DELETEMODEL removes each named model in the storage forms that CMPMODEL
// selects: the catalog form's entries MODSPEC, MODPARMS and MODEL, and the
// XML form's description rows and companion rows; a data set left without
// rows is removed, and nothing is created. Each request ends with a note
// that the model was deleted, or a warning that nothing was found.
//
// COPYMODEL copies one model in the XML form from one description data
// set to another (or to another name in the same one), with its companion
// rows for a fitted model; the destination members change together or not
// at all, and no scratch member is made. A source that no description data
// set holds is looked for in the catalog form (catalog/read.h) and copied
// there, entry by entry, into the destination's catalog.
#pragma once

struct RunContext;

// Works off the step's DELETEMODEL requests in the order written and
// empties the list.
void modstore_deletemodels(RunContext* run);
// Runs the step's COPYMODEL request, when there is one; errors set the
// stop flag.
void modstore_copymodelstmt(RunContext* run);
