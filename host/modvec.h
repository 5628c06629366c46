// What passes between the host and a loaded module at start-up: the
// image-information block that zur_main returns, its module descriptor, the
// 208-byte version record of qzvercn1, and the 44-slot function vector that
// the descriptor's entry registers. These layouts are a contract and are
// checked byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>

struct HostContext;
struct RunContext;   // the module's own; the host only allocates it zeroed

inline constexpr char kImageMarker[] = "QOR_Image_Information=";
inline constexpr uint32_t kImageMagic = 0xB0BDEBEDu;
inline constexpr uint32_t kModuleVectorId = 0x70100;
inline constexpr int kModuleVectorSlots = 44;
// Bytes the host allocates (zero-filled) for one RunContext before slot 13.
inline constexpr size_t kRunContextBytes = 512;

struct ModuleDescriptor {
  uint16_t zero;          // 0
  uint16_t ones;          // 0xFFFF
  uint32_t w1;            // 0x400
  uint32_t w2;            // 0x400
  char name[12];          // "tarvelix", NUL-padded
  int (*entry)(void);     // the registration entry
};
static_assert(sizeof(ModuleDescriptor) == 32);
static_assert(offsetof(ModuleDescriptor, name) == 12);
static_assert(offsetof(ModuleDescriptor, entry) == 24);

struct ImageInfo {
  char marker[24];                        // kImageMarker, zero-padded
  uint32_t magic;                         // kImageMagic
  uint32_t eight;                         // 8
  char strings[56];                       // release, release id, build date: NUL-terminated each
  const ModuleDescriptor* const* descriptors;   // -> the descriptor list below
  const char* notice;
  char level[8];                          // "001"
  const ModuleDescriptor* list[2];        // the one descriptor, then null
};
static_assert(sizeof(ImageInfo) == 128);
static_assert(offsetof(ImageInfo, magic) == 24);
static_assert(offsetof(ImageInfo, strings) == 32);
static_assert(offsetof(ImageInfo, descriptors) == 88);
static_assert(offsetof(ImageInfo, notice) == 96);
static_assert(offsetof(ImageInfo, level) == 104);
static_assert(offsetof(ImageInfo, list) == 112);

// 26 words of 8 bytes.
struct VersionRecord {
  const char* releaseId;      // 0
  const char* buildTree;      // 1
  const char* empty2;         // 2
  uint64_t buildTime;         // 3: seconds since 1970
  const char* productLine;    // 4: "kym"
  const char* buildToken;     // 5
  const char* productLine2;   // 6: "kym"
  const char* scrambled19;    // 7
  const char* empty8;         // 8
  const char* versionWord;    // 9: "version"
  const char* separator;      // 10: "::"
  const char* empty11;        // 11
  const char* hotfixField;    // 12: "QOR_VERSION_HOTFIX_NUMBER=" blank-filled to 65
  const char* scrambled29;    // 13
  const char* descField;      // 14: "VERCON_IMAGE_DESCRIPTION=" blank-filled to 65
  const char* buildToken2;    // 15
  const char* buildDateTime;  // 16
  uint64_t zero[9];           // 17-25
};
static_assert(sizeof(VersionRecord) == 208);

using ModuleSlot = void (*)(void);

// 32 zero bytes, then the slots; the registered address is the start.
struct ModuleVector {
  unsigned char reserved[32];
  ModuleSlot slot[kModuleVectorSlots];
};
static_assert(sizeof(ModuleVector) == 32 + 44 * 8);

// Typed forms of the slots the host calls.
using SlotRun = void (*)(RunContext*);
using SlotRunFlag = void (*)(RunContext*, int32_t);
using SlotDeregister = int (*)(void);
using SlotPoolAlloc = void* (*)(void* pool, int64_t n, RunContext*);
using SlotRunAlloc = void* (*)(int64_t n, RunContext*);

enum ModuleSlotIndex : int {
  kSlotDeregister = 0, kSlotAction = 1, kSlotIsRunStmt = 2, kSlotTaskBuild = 3,
  kSlotRunEnd = 4, kSlotClassify = 5, kSlotParmsData = 6, kSlotSummary = 7,
  kSlotBlock = 8, kSlotFit = 9, kSlotSolve = 10, kSlotMemUsage = 11,
  kSlotMemUsage2 = 12, kSlotRunCreate = 13, kSlotStore = 14, kSlotPoolAlloc = 15,
  kSlotNotify = 16, kSlotSolveObsPrint = 17, kSlotInitPass = 18, kSlotSolveObs = 19,
  kSlotSolveBuild = 20, kSlotLoadModel = 21, kSlotObsNotes = 22, kSlotStopNote = 23,
  kSlotMcMerge = 24, kSlotMcBufReader = 25, kSlotMcReadMatrix = 26, kSlotMcDsOpen = 27,
  kSlotMcMunge = 28, kSlotMcPivChol = 29, kSlotEmbedCreate = 30, kSlotEmbedReset = 31,
  kSlotEmbedClose = 32, kSlotEmbedRun = 33, kSlotEmbedInit = 34, kSlotFitFinish = 35,
  kSlotObsReset = 36, kSlotFitStats = 37, kSlotTreeSummary = 38, kSlotReadDesc = 39,
  kSlotRunAlloc = 40, kSlotErrDistRebind = 41, kSlotCopula = 42, kSlotSymScan = 43,
};

// Slot 21, the model load: (names, count, interval, run, simulation).
// names: count pointers to the MODEL= names as written; count (in and
// out): the number of names, on return the number of models loaded;
// interval: the caller's interval or null; simulation: null for a load
// into the current step. 0 when every model was loaded; nonzero otherwise,
// and then nothing of the run was changed.
struct HostModelName {
  int64_t capacity;
  int64_t length;
  const char* text;
};
using SlotLoadModel = int32_t (*)(void* names, void* count, void* interval, RunContext* run, void* simulation);

// Slot 39, the summary of a stored model: (name, output manager) -> 0
// printed, nonzero after an ERROR. The host makes the output manager (a
// "manager" object under an output root) and delivers what it receives.
using SlotReadDesc = int32_t (*)(const HostModelName* name, void* output);

// The module's exports.
extern "C" {
typedef const ImageInfo* (*ZurMainFn)(const HostContext* context, void* hostArg);
typedef void (*VerCopyFn)(void* destination);
}
