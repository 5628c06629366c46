// Module entry: the exports zur_main and qzvercn1, the image-information
// block, the version record and the 44-slot function vector that the
// registration entry hands to the host under 0x70100 (with the grammar-tables
// record under kParseTablesId beside it).
//
// zur_main keeps the host context, the host module argument, a copy of the
// host flags word and the kernel interface for the module's lifetime.
#pragma once
#include <cstdint>
#include "host/context.h"
#include "host/kernel.h"
#include "host/modvec.h"

extern "C" const ImageInfo* zur_main(const HostContext* context, void* hostArg);
extern "C" void qzvercn1(void* destination);

int modentry_register(void);
int modentry_deregister(void);

// The vector as registered (for tests).
const ModuleVector* modentry_vector(void);
// Installs a host context without going through zur_main (tests).
void modentry_sethost(const HostContext* context, void* hostArg);
// The host module argument kept by zur_main.
void* modentry_hostarg(void);
// The kernel interface kept by zur_main.
const HostKernel* modentry_kernel(void);
// The copy of the host flags word taken by zur_main.
uint32_t modentry_hostflags(void);
