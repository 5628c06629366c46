// The host's copula-simulation extension "qzcopsim", loaded by name through
// qzExtensionLoad: it turns a vector of independent uniforms into a draw of
// an Archimedean copula (Clayton, Gumbel, Frank) in place.
//
// The module fills a CopulaSim record (fixed layout: the extension reads
// it) and calls the instance's draw with the record from offset 16. Every
// random value the extension uses is asked for through the instance's
// callback (`supply`), one CopulaRequest at a time:
//   - Clayton and Frank: one request for `dimension` values, the uniforms
//     to transform;
//   - Gumbel: a request for one uniform, then a request for one standard
//     exponential (the positive-stable frailty), then a request for
//     `dimension` values, the uniforms to transform.
// The callback fills the request's buffer with `count` values.
//
// Draw status: 0 done; 1 a malformed record (dimension below 1, unknown
// kind, no uniforms); 2 a parameter the copula does not admit in this
// dimension (Clayton theta <= 0, Gumbel theta < 1, Frank theta 0, or Frank
// theta < 0 above two dimensions); 3 a supplied value outside its range
// (a uniform not inside (0, 1), an exponential not positive and finite);
// 4 no callback installed.
#pragma once
#include <cstddef>
#include <cstdint>

struct CopulaRequest {
  uint8_t reserved[96];
  int64_t count;    // values wanted
  double* buffer;   // where they go
};
static_assert(offsetof(CopulaRequest, count) == 96, "fixed layout");
static_assert(offsetof(CopulaRequest, buffer) == 104, "fixed layout");

// The part of CopulaSim that the draw receives (offsets below are those of
// the whole record).
struct CopulaSimBlock {
  const char* type;       // 16: the copula name
  int64_t typeLength;     // 24
  int64_t reserved32;     // 32: 0
  double tolerance;       // 40: singularity tolerance of the procedure
  double missing;         // 48: the ordinary missing value
  double theta;           // 56
  int64_t one;            // 64: 1
  int32_t dimension;      // 72: number of errors of the draw
  int32_t seed;           // 76: the seed word of the draw (informational)
  double* uniforms;       // 80: the vector transformed in place
  int64_t reserved88;     // 88: 0
  int32_t kind;           // 96: 2 Clayton, 3 Gumbel, 4 Frank
  int32_t kind2;          // 100: 3 Gumbel, else 2
  void* journal;          // 104
  int32_t streamCount;    // 112: Gumbel 2, else 0
  int32_t pad116;
  void** streams;         // 120: Gumbel: two variate streams
  void** slots;           // 128: Gumbel: two request slots
};

struct CopulaSim {
  const void* extension;  // 0
  void* instance;         // 8
  CopulaSimBlock block;   // 16
};
static_assert(sizeof(CopulaSim) == 136, "fixed layout");
static_assert(offsetof(CopulaSim, block) + offsetof(CopulaSimBlock, theta) == 56, "fixed layout");
static_assert(offsetof(CopulaSim, block) + offsetof(CopulaSimBlock, dimension) == 72, "fixed layout");
static_assert(offsetof(CopulaSim, block) + offsetof(CopulaSimBlock, uniforms) == 80, "fixed layout");
static_assert(offsetof(CopulaSim, block) + offsetof(CopulaSimBlock, kind) == 96, "fixed layout");
static_assert(offsetof(CopulaSim, block) + offsetof(CopulaSimBlock, slots) == 128, "fixed layout");

inline constexpr int32_t kCopSimClayton = 2, kCopSimGumbel = 3, kCopSimFrank = 4;
inline constexpr char16_t kCopSimExtName[] = u"qzcopsim";

// (request, unused, unused, the context the instance was created with)
using CopulaSupplyFn = void (*)(CopulaRequest* request, void*, void*, void* context);

struct CopSimInstance {
  void* reserved[8];                                             // 0..63: the extension's own
  CopulaSupplyFn supply;                                         // 64: set by the caller
  int32_t (*draw)(CopSimInstance* self, CopulaSimBlock* block);  // 72
  void (*destroy)(CopSimInstance* self);                         // 80: gives the instance back
};
static_assert(offsetof(CopSimInstance, supply) == 64, "fixed layout");
static_assert(offsetof(CopSimInstance, draw) == 72, "fixed layout");

struct CopSimExtension {
  void* reserved0[2];                                                         // 0, 8
  void (*release)(const CopSimExtension* self);                               // 16
  void* reserved24[13];                                                       // 24..127
  CopSimInstance* (*create)(const CopSimExtension* self, void* context, void* journal);  // 128
};
static_assert(offsetof(CopSimExtension, release) == 16, "fixed layout");
static_assert(offsetof(CopSimExtension, create) == 128, "fixed layout");
