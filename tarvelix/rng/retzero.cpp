#include "tarvelix/rng/retzero.h"

int retzero(...) { return 0; }
