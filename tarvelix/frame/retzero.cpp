/*
 * Provides a no-op callback whose result depends on no argument.
 */
#include "tarvelix/frame/retzero.h"

int retzero(...) { return 0; }
