// The receiver of a FIT's results (estimate.h: modfit_setresultsreceiver):
// the record is made only when a receiver is installed.
#pragma once
#include <utility>

#include "tarvelix/estimate/estimate.h"
#include "tarvelix/store/modelxml.h"

FitResultsReceiver fitresults_receiver();

template <class Make>
void fitresults_deliver(RunContext* run, Make&& make) {
  if (FitResultsReceiver r = fitresults_receiver()) {
    const StoredFit fit = std::forward<Make>(make)();
    r(run, fit);
  }
}
