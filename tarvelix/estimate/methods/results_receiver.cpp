/*
 * Keeps the one process-wide receiver that deliverFitResults looks up.
 */
#include "tarvelix/estimate/methods/results_receiver.h"

namespace {
FitResultsReceiver g_receiver = nullptr;
}

// Replaces any earlier receiver; null turns delivery off.
void modfitSetResultsReceiver(FitResultsReceiver receiver) { g_receiver = receiver; }
FitResultsReceiver fitResultsReceiver() { return g_receiver; }
