// The module's link to its host: the context, the host module argument, the
// kernel interface and the flags word kept from zur_main.
#include "tarvelix/frame/hostlink.h"

namespace {
const HostContext* g_context = nullptr;
void* g_hostArg = nullptr;
uint32_t g_hostFlags = 0;
const HostKernel* g_kernel = nullptr;
}  // namespace

const HostContext* qzContext() { return g_context; }

void hostlink_sethost(const HostContext* context, void* hostArg) {
  g_context = context;
  g_hostArg = hostArg;
  g_hostFlags = (context && context->flagsWord) ? *context->flagsWord : 0;
  g_kernel = context ? context->kernel : nullptr;
}

void* hostlink_hostarg(void) { return g_hostArg; }
uint32_t hostlink_hostflags(void) { return g_hostFlags; }
