#include "tarvelix/estimate/methods/results_receiver.h"

namespace {
FitResultsReceiver g_receiver = nullptr;
}

void modfit_setresultsreceiver(FitResultsReceiver receiver) { g_receiver = receiver; }
FitResultsReceiver fitresults_receiver() { return g_receiver; }
