// The installed differential-equation operations.
#include "tarvelix/integrate/dertrec.h"

namespace {
DertOps gOps{};
}  // namespace

void dertops_install(const DertOps& ops) { gOps = ops; }
const DertOps& dertops() { return gOps; }
