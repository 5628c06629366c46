#include "tarvelix/entry/modentry.h"
#include "tarvelix/entry/modembed.h"

#include <cstdlib>
#include <cstring>

#include "host/kernel.h"
#include "host/tables.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/parsetab.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/errdata.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/results/results.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/structure/block.h"

namespace {


// The version comes from the build (CMake's project version).
#ifndef TVX_VERSION
#error "TVX_VERSION is set by the build from the project's version"
#endif

const char kRelease[] = "tarvelix " TVX_VERSION;
const char kReleaseId[] = "TVX" TVX_VERSION;
const char kBuildDate[] = __DATE__ " " __TIME__;
const char kNotice[] = "tarvelix: systems of linear and nonlinear equations";
const char kEmpty[] = "";
const char kProductLine[] = "kym";
const char kBuildToken[] = "TVX01";
const char kBuildToken2[] = "TVX02";
const char kScrambled19[] = "q7Zk2mW9xR4pL8vN3tB";
const char kScrambled29[] = "h5Jd8sQ2wE6rT1yU4iO7pA3sD9fG0";
const char kBuildTree[] = "tarvelix/main";
const char kVersionWord[] = "version";
const char kSeparator[] = "::";

struct BlankField {
  char text[66];
  BlankField(const char* key) {
    std::memset(text, ' ', 65);
    text[65] = 0;
    std::memcpy(text, key, std::strlen(key));
  }
};
const BlankField kHotfix("QOR_VERSION_HOTFIX_NUMBER=");
const BlankField kDescField("VERCON_IMAGE_DESCRIPTION=");

// Build time in seconds since 1970, from the compiler's date and time.
uint64_t buildSeconds() {
  static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* d = __DATE__;  // "Mmm dd yyyy"
  const char* t = __TIME__;  // "hh:mm:ss"
  int mon = 0;
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(months + 3 * i, d, 3) == 0) mon = i;
  const int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
  const int year = std::atoi(d + 7);
  // days from civil (proleptic Gregorian)
  const int y = year - (mon < 2);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (mon + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = (int64_t)era * 146097 + doe - 719468;
  const int hh = (t[0] - '0') * 10 + (t[1] - '0');
  const int mm = (t[3] - '0') * 10 + (t[4] - '0');
  const int ss = (t[6] - '0') * 10 + (t[7] - '0');
  return (uint64_t)(uint32_t)(days * 86400 + hh * 3600 + mm * 60 + ss);
}

const VersionRecord kVersion = {
    kReleaseId, kBuildTree, kEmpty, buildSeconds(), kProductLine, kBuildToken, kProductLine,
    kScrambled19, kEmpty, kVersionWord, kSeparator, kEmpty, kHotfix.text, kScrambled29,
    kDescField.text, kBuildToken2, kBuildDate, {0, 0, 0, 0, 0, 0, 0, 0, 0}};

const ModuleDescriptor kDescriptor = {0, 0xFFFF, 0x400, 0x400, "tarvelix", &modentry_register};

ImageInfo makeImage() {
  ImageInfo im{};
  std::memcpy(im.marker, kImageMarker, sizeof kImageMarker - 1);
  im.magic = kImageMagic;
  im.eight = 8;
  // three NUL-terminated texts in the 56-byte field
  char* s = im.strings;
  auto put = [&](const char* t) {
    const size_t n = std::strlen(t);
    std::memcpy(s, t, n);
    s += n + 1;
  };
  put(kRelease);
  put(kReleaseId);
  put(__DATE__);
  im.notice = kNotice;
  std::memcpy(im.level, "001", 3);
  im.list[0] = &kDescriptor;
  im.list[1] = nullptr;
  return im;
}
ImageInfo g_image = makeImage();

// An OUTPARMS= data set that the store did not write (a step that ended
// before its store, with errors) is closed with the member as it was.
void dropOutParms(RunContext* run) {
  if (!run->ds) return;
  DataSetHolder& h = run->ds->holders[kHoldOutParms];
  auto* t = static_cast<HostTable*>(h.table);
  if (!t) return;
  qzTableOutputEnd(t);
  qzTableClose(t, 2);
  h.table = nullptr;
  h.rw = nullptr;
}

// The step ends: what the last FIT setup holds in host storage goes with it.
void runEnd(RunContext* run) {
  // OUTPARMS= is written by the store (slot 14) and only there.
  dropOutParms(run);
  zeltset_release(run);
  modrun_end(run);
}

// The store at the end of every step (slot 14), which the host calls
// before the run ends: OUTPARMS= takes the parameters' estimates as the
// step leaves them (its one writer), then the stored models.
void storeStep(RunContext* run) {
  modoutes_putoutparms(run);
  modstore_save(run);
}

// A SOLVE task: what its readers of SDATA= and ESTDATA= keep (the
// matrices and the readers of BY groups, with their tables) goes with the
// task, as a FIT task's does.
void solveTask(RunContext* run) {
  modsim_run(run);
  modindata_end(run);
}

template <typename F>
ModuleSlot slot(F f) {
  return reinterpret_cast<ModuleSlot>(f);
}

ModuleVector makeVector() {
  ModuleVector v{};
  ModuleSlot* s = v.slot;
  s[kSlotDeregister] = slot(&modentry_deregister);
  s[kSlotAction] = slot(&modaction_callback);
  s[kSlotIsRunStmt] = slot(&modaction_isrunstmt);
  s[kSlotTaskBuild] = slot(&modtask_build);
  s[kSlotRunEnd] = slot(&runEnd);
  s[kSlotClassify] = slot(&modlist_classify);
  s[kSlotParmsData] = slot(&modparmin_readparmsdata);
  s[kSlotSummary] = slot(&modsumry_rpt);
  s[kSlotBlock] = slot(&modblk_run);
  s[kSlotFit] = slot(&modfit_run);
  s[kSlotSolve] = slot(&solveTask);
  s[kSlotMemUsage] = slot(&modrun_memusage);
  s[kSlotMemUsage2] = slot(&modrun_memusage);
  s[kSlotRunCreate] = slot(&modentry_runcreate);
  s[kSlotStore] = slot(&storeStep);
  s[kSlotPoolAlloc] = slot(&modmem_poolalloc);
  s[kSlotNotify] = slot(&modrun_notify);
  s[kSlotSolveObsPrint] = slot(&modout_solvecrpt);
  s[kSlotInitPass] = slot(&initpass);
  s[kSlotSolveObs] = slot(&modsolvobs_solve);
  s[kSlotSolveBuild] = slot(&modsolvset_build);
  s[kSlotLoadModel] = slot(&modstore_load);
  s[kSlotObsNotes] = slot(&modout_obsnotes);
  s[kSlotStopNote] = slot(&stopnote);
  s[kSlotMcMerge] = slot(&modmc_merge);
  s[kSlotMcBufReader] = slot(&setbufr);
  s[kSlotMcReadMatrix] = slot(&modmc_readcov);
  s[kSlotMcDsOpen] = slot(&modmc_dsopen);
  s[kSlotMcMunge] = slot(&modmc_mungeslot);
  s[kSlotMcPivChol] = slot(&modmc_pivchol);
  s[kSlotEmbedCreate] = slot(&modembed_create);
  s[kSlotEmbedReset] = slot(&modembed_reset);
  s[kSlotEmbedClose] = slot(&modembed_close);
  s[kSlotEmbedRun] = slot(&modembed_run);
  s[kSlotEmbedInit] = slot(&modembed_init);
  s[kSlotFitFinish] = slot(&modfit_finish);
  s[kSlotObsReset] = slot(&modpass_obsreset);
  s[kSlotFitStats] = slot(&modembed_fitstats);
  s[kSlotTreeSummary] = slot(&modsumry_treerpt);
  s[kSlotReadDesc] = slot(&modstore_readdesc);
  s[kSlotRunAlloc] = slot(&modmem_alloc);
  s[kSlotErrDistRebind] = slot(&moderrd_rebindparms);
  s[kSlotCopula] = slot(&modcop_transform);
  s[kSlotSymScan] = slot(&modsolvset_symscan);
  return v;
}
ModuleVector g_vector = makeVector();

}  // namespace

extern "C" const ImageInfo* zur_main(const HostContext* context, void* hostArg) {
  hostlink_sethost(context, hostArg);
  g_image.descriptors = g_image.list;
  return &g_image;
}

extern "C" void qzvercn1(void* destination) { std::memcpy(destination, &kVersion, sizeof kVersion); }

int modentry_register(void) {
  modmc_setmodelload(&modentry_errdataload);
  const int rc = qzModuleVectorRegister(kModuleVectorId, &g_vector, hostlink_hostarg());
  // The host parser asks the instance for its grammar tables through this record.
  if (rc == 0)
    qzModuleVectorRegister(kParseTablesId, const_cast<ParseTablesProvider*>(&kParseTablesProvider), hostlink_hostarg());
  return rc;
}

int modentry_deregister(void) {
  qzModuleVectorDeregister(kParseTablesId);
  return qzModuleVectorDeregister(kModuleVectorId);
}

const ModuleVector* modentry_vector(void) { return &g_vector; }

