// Module entry, the top of the module: the exports zur_main and qzvercn1,
// the image-information block, the version record and the 44-slot function
// vector that the registration entry hands to the host under 0x70100 (with
// the grammar-tables record under kParseTablesId beside it), and the run
// lifecycle that knows every subsystem's state. Nothing in the module
// depends on this library; it depends on every subsystem.
//
// zur_main keeps the host context, the host module argument, a copy of the
// host flags word and the kernel interface for the module's lifetime
// (frame/hostlink.h).
//
// modentry_runcreate (slot 13): the frame's run creation (modrun_create),
//   then the subsystems' run records (FitState, SolveState), zero-filled.
// modrun_notify (slot 16): the end of a SOLVE task: closes the output
//   sections, folds the status and releases what the SOLVE run held.
// modrun_objcall: the operation object that the current SolveOptions may
//   carry (slot 2 of its table); nothing without one.
#pragma once
#include <cstdint>
#include <vector>
#include "host/context.h"
#include "host/modvec.h"

struct RunContext;
struct CountedName;
struct ErrModelEntry;

extern "C" const ImageInfo* zur_main(const HostContext* context, void* hostArg);
extern "C" void qzvercn1(void* destination);

int modentry_register(void);
int modentry_deregister(void);

// The vector as registered (for tests).
const ModuleVector* modentry_vector(void);

void modentry_runcreate(RunContext* run);

// The stored-model load of the Monte Carlo error-data services
// (modmc_setmodelload; installed by modentry_register): loads the named
// models into the run given as the load argument and leaves one entry per
// model. 0, or 1 after the load's messages (no run: an ERROR).
int32_t modentry_errdataload(const CountedName* names, int32_t count, void* loadArg,
                             std::vector<ErrModelEntry>* models);
void modrun_notify(RunContext* run);
void modrun_objcall(RunContext* run);
