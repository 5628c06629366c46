// The host link kept for the module's lifetime: the host context and module
// argument that zur_main receives, the kernel interface and a copy of the
// host flags word. Every host service is reached through the context.
#pragma once
#include <cstdint>
#include "host/context.h"
#include "host/kernel.h"

// Installs a host context without going through zur_main (tests).
void hostlink_sethost(const HostContext* context, void* hostArg);
// The host module argument kept by zur_main.
void* hostlink_hostarg(void);
// The copy of the host flags word taken by zur_main.
uint32_t hostlink_hostflags(void);
