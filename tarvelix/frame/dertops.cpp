// The installed differential-equation operations.
#include "tarvelix/frame/dert.h"

namespace {
DertOps gOps{};
}  // namespace

void dertops_install(const DertOps& ops) { gOps = ops; }
const DertOps& dertops() { return gOps; }
