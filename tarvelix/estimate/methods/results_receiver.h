// The receiver of a FIT's results (estimate.h: modfitSetResultsReceiver):
// the record is made only when a receiver is installed.
#pragma once
#include <utility>

#include "tarvelix/estimate/estimate.h"
#include "tarvelix/store/xml/writerecords.h"

FitResultsReceiver fitResultsReceiver();

template <class Make>
void deliverFitResults(RunContext* run, Make&& make) {
  if (FitResultsReceiver r = fitResultsReceiver()) {
    const StoredFit fit = std::forward<Make>(make)();
    r(run, fit);
  }
}
