/*
 * Maps, compares, searches and fills UTF-16 units, with case mapping as the main work. The run
 * lists are expanded at compile time into kCase, a page index over pages of deltas, which
 * wcharupper and wcharlower read through mapCompact. wcsupcase and wcslowcase prefer the host's
 * mapper above unit 127, whereas the compares stay on kCase, so their results do not depend on the
 * host. wcscasemin and wcscasemax use a second pair of tables, which classTables builds on first
 * use and which are only read afterwards.
 */
#include "tarvelix/frame/wstr.h"

#include <array>
#include <cstring>

#include "host/kernel.h"

namespace {

// ---------------------------------------------------------------- case tables
// Every unit u with first <= u <= last and (u - first) % step == 0 maps to
// u + delta. These runs are the mapping data of the case tables as shipped.
struct CaseRun {
  // Both ends are included. With step 2, {0x0101, 0x012F, 2, -1} takes 0x0101 to 0x0100 and leaves
  // 0x0102 alone.
  uint16_t first, last;
  uint8_t step;
  int16_t delta;
};

// 102 runs
constexpr CaseRun kUpperRanges[] = {
    {0x0061, 0x007A, 1, -32}, {0x00E0, 0x00F6, 1, -32}, {0x00F8, 0x00FE, 1, -32},
    {0x00FF, 0x00FF, 1, 121}, {0x0101, 0x012F, 2, -1}, {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1}, {0x014B, 0x0177, 2, -1}, {0x017A, 0x017E, 2, -1},
    {0x017F, 0x017F, 1, -300}, {0x0183, 0x0185, 2, -1}, {0x0188, 0x0188, 1, -1},
    {0x018C, 0x018C, 1, -1}, {0x0192, 0x0192, 1, -1}, {0x0199, 0x0199, 1, -1},
    {0x01A1, 0x01A5, 2, -1}, {0x01A8, 0x01A8, 1, -1}, {0x01AD, 0x01AD, 1, -1},
    {0x01B0, 0x01B0, 1, -1}, {0x01B4, 0x01B6, 2, -1}, {0x01B9, 0x01B9, 1, -1},
    {0x01BD, 0x01BD, 1, -1}, {0x01C5, 0x01C5, 1, -1}, {0x01C6, 0x01C6, 1, -2},
    {0x01C8, 0x01C8, 1, -1}, {0x01C9, 0x01C9, 1, -2}, {0x01CB, 0x01CB, 1, -1},
    {0x01CC, 0x01CC, 1, -2}, {0x01CE, 0x01DC, 2, -1}, {0x01DF, 0x01EF, 2, -1},
    {0x01F2, 0x01F2, 1, -1}, {0x01F3, 0x01F3, 1, -2}, {0x01F5, 0x01F5, 1, -1},
    {0x01FB, 0x0217, 2, -1}, {0x0253, 0x0253, 1, -210}, {0x0254, 0x0254, 1, -206},
    {0x0257, 0x0257, 1, -205}, {0x0258, 0x0259, 1, -202}, {0x025B, 0x025B, 1, -203},
    {0x0260, 0x0260, 1, -205}, {0x0263, 0x0263, 1, -207}, {0x0268, 0x0268, 1, -209},
    {0x0269, 0x0269, 1, -211}, {0x026F, 0x026F, 1, -211}, {0x0272, 0x0272, 1, -213},
    {0x0283, 0x0283, 1, -218}, {0x0288, 0x0288, 1, -218}, {0x028A, 0x028B, 1, -217},
    {0x0292, 0x0292, 1, -219}, {0x03AC, 0x03AC, 1, -38}, {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03C1, 1, -32}, {0x03C3, 0x03CB, 1, -32}, {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63}, {0x03D0, 0x03D0, 1, -62}, {0x03D1, 0x03D1, 1, -57},
    {0x03D5, 0x03D5, 1, -47}, {0x03D6, 0x03D6, 1, -54}, {0x03E3, 0x03EF, 2, -1},
    {0x03F0, 0x03F0, 1, -86}, {0x03F1, 0x03F1, 1, -80}, {0x0430, 0x044F, 1, -32},
    {0x0451, 0x045C, 1, -80}, {0x045E, 0x045F, 1, -80}, {0x0461, 0x0481, 2, -1},
    {0x0491, 0x04BF, 2, -1}, {0x04C2, 0x04C4, 2, -1}, {0x04C8, 0x04C8, 1, -1},
    {0x04CC, 0x04CC, 1, -1}, {0x04D1, 0x04EB, 2, -1}, {0x04EF, 0x04F5, 2, -1},
    {0x04F9, 0x04F9, 1, -1}, {0x0561, 0x0586, 1, -48}, {0x1E01, 0x1E95, 2, -1},
    {0x1EA1, 0x1EF9, 2, -1}, {0x1F00, 0x1F07, 1, 8}, {0x1F10, 0x1F15, 1, 8}, {0x1F20, 0x1F27, 1, 8},
    {0x1F30, 0x1F37, 1, 8}, {0x1F40, 0x1F45, 1, 8}, {0x1F51, 0x1F57, 2, 8}, {0x1F60, 0x1F67, 1, 8},
    {0x1F70, 0x1F71, 1, 74}, {0x1F72, 0x1F75, 1, 86}, {0x1F76, 0x1F77, 1, 100},
    {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126},
    {0x1F80, 0x1F87, 1, 8}, {0x1F90, 0x1F97, 1, 8}, {0x1FA0, 0x1FA7, 1, 8}, {0x1FB0, 0x1FB1, 1, 8},
    {0x1FB3, 0x1FB3, 1, 9}, {0x1FC3, 0x1FC3, 1, 9}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7}, {0x1FF3, 0x1FF3, 1, 9}, {0x2170, 0x217F, 1, -16},
    {0x24D0, 0x24E9, 1, -26}, {0xFF41, 0xFF5A, 1, -32},
};
// 94 runs
constexpr CaseRun kLowerRanges[] = {
    {0x0041, 0x005A, 1, 32}, {0x00C0, 0x00D6, 1, 32}, {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1}, {0x0132, 0x0136, 2, 1}, {0x0139, 0x0147, 2, 1}, {0x014A, 0x0176, 2, 1},
    {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1}, {0x0181, 0x0181, 1, 210},
    {0x0182, 0x0184, 2, 1}, {0x0186, 0x0186, 1, 206}, {0x0187, 0x0187, 1, 1},
    {0x018A, 0x018A, 1, 205}, {0x018B, 0x018B, 1, 1}, {0x018E, 0x018F, 1, 202},
    {0x0190, 0x0190, 1, 203}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207}, {0x0196, 0x0196, 1, 211}, {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1}, {0x019C, 0x019C, 1, 211}, {0x019D, 0x019D, 1, 213},
    {0x01A0, 0x01A4, 2, 1}, {0x01A7, 0x01A7, 1, 1}, {0x01A9, 0x01A9, 1, 218},
    {0x01AC, 0x01AC, 1, 1}, {0x01AE, 0x01AE, 1, 218}, {0x01AF, 0x01AF, 1, 1},
    {0x01B1, 0x01B2, 1, 217}, {0x01B3, 0x01B5, 2, 1}, {0x01B7, 0x01B7, 1, 219},
    {0x01B8, 0x01B8, 1, 1}, {0x01BC, 0x01BC, 1, 1}, {0x01C4, 0x01C4, 1, 2}, {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2}, {0x01C8, 0x01C8, 1, 1}, {0x01CA, 0x01CA, 1, 2}, {0x01CB, 0x01DB, 2, 1},
    {0x01DE, 0x01EE, 2, 1}, {0x01F1, 0x01F1, 1, 2}, {0x01F2, 0x01F4, 2, 1}, {0x01FA, 0x0216, 2, 1},
    {0x0386, 0x0386, 1, 38}, {0x0388, 0x038A, 1, 37}, {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63}, {0x0391, 0x03A1, 1, 32}, {0x03A3, 0x03AB, 1, 32},
    {0x03DA, 0x03EE, 2, 1}, {0x0401, 0x040C, 1, 80}, {0x040E, 0x040F, 1, 80},
    {0x0410, 0x042F, 1, 32}, {0x0460, 0x0480, 2, 1}, {0x0490, 0x04BE, 2, 1}, {0x04C1, 0x04C3, 2, 1},
    {0x04C7, 0x04C7, 1, 1}, {0x04CB, 0x04CB, 1, 1}, {0x04D0, 0x04EA, 2, 1}, {0x04EE, 0x04F4, 2, 1},
    {0x04F8, 0x04F8, 1, 1}, {0x0531, 0x0556, 1, 48}, {0x10A0, 0x10C5, 1, 48},
    {0x1E00, 0x1E94, 2, 1}, {0x1EA0, 0x1EF8, 2, 1}, {0x1F08, 0x1F0F, 1, -8},
    {0x1F18, 0x1F1D, 1, -8}, {0x1F28, 0x1F2F, 1, -8}, {0x1F38, 0x1F3F, 1, -8},
    {0x1F48, 0x1F4D, 1, -8}, {0x1F59, 0x1F5F, 2, -8}, {0x1F68, 0x1F6F, 1, -8},
    {0x1F88, 0x1F8F, 1, -8}, {0x1F98, 0x1F9F, 1, -8}, {0x1FA8, 0x1FAF, 1, -8},
    {0x1FB8, 0x1FB9, 1, -8}, {0x1FBA, 0x1FBB, 1, -74}, {0x1FBC, 0x1FBC, 1, -9},
    {0x1FC8, 0x1FCB, 1, -86}, {0x1FCC, 0x1FCC, 1, -9}, {0x1FD8, 0x1FD9, 1, -8},
    {0x1FDA, 0x1FDB, 1, -100}, {0x1FE8, 0x1FE9, 1, -8}, {0x1FEA, 0x1FEB, 1, -112},
    {0x1FEC, 0x1FEC, 1, -7}, {0x1FF8, 0x1FF9, 1, -128}, {0x1FFA, 0x1FFB, 1, -126},
    {0x1FFC, 0x1FFC, 1, -9}, {0x2160, 0x216F, 1, 16}, {0x24B6, 0x24CF, 1, 26},
    {0xFF21, 0xFF3A, 1, 32},
};

// Two-level table: a page index of 512 entries (one per 128 units, -1 for
// a page where nothing changes) over pages of signed 8-bit deltas. The
// delta -128 sends the unit to the exception list of its direction.
inline constexpr int kMappedPages = 19;
// The lists have room for one pair more than this, so a list of up to 24 pairs still ends in a
// zero pair, which is what stops the search in mapCompact.
inline constexpr int kMaxExceptions = 24;

struct CaseTableCompact {
  // One index serves both directions, so a page that only one of them uses holds zeros in the
  // other.
  std::array<int16_t, 512> pageIndex{};
  std::array<int8_t, kMappedPages * 128> upper{};
  std::array<int8_t, kMappedPages * 128> lower{};
  std::array<uint16_t, 2 * (kMaxExceptions + 1)> upperExc{};  // pairs, ended by first value 0
  std::array<uint16_t, 2 * (kMaxExceptions + 1)> lowerExc{};
};

// Writes one direction's runs into its pages. The page index must be complete before the call,
// because a slot is the page's offset plus the low 7 bits of the unit: 0x0101 lies on page 2 at
// offset 256, hence slot 257.
template <size_t N>
constexpr void fill(const CaseRun (&runs)[N], const std::array<int16_t, 512>& index, std::array<int8_t, kMappedPages * 128>& deltas,
                    std::array<uint16_t, 2 * (kMaxExceptions + 1)>& exc) {
  int ne = 0;
  for (const CaseRun& r : runs)
    for (uint32_t u = r.first; u <= r.last; u += r.step) {
      const int off = index[u >> 7] + (int)(u & 127);
      // -128 fits int8_t but is left out because it marks an exception. The lower-case run 0x1FF8
      // to 0x1FF9 has just that delta, so 0x1FF8 goes to the list, paired with 0x1F78.
      if (r.delta >= -127 && r.delta <= 127) {
        deltas[off] = (int8_t)r.delta;
      } else {
        deltas[off] = -128;
        exc[2 * ne] = (uint16_t)u;
        exc[2 * ne + 1] = (uint16_t)((int32_t)u + r.delta);
        ++ne;
      }
    }
  // the runs are in ascending order, so the list is too
}

// Marks the pages touched by either run list, numbers them in ascending order, then fills the
// deltas. As kCase is constexpr, runs that touch more than kMappedPages pages index past an array
// here and stop the build.
constexpr CaseTableCompact buildCompact() {
  CaseTableCompact t{};
  bool used[512] = {};
  for (const CaseRun& r : kUpperRanges)
    for (uint32_t u = r.first; u <= r.last; u += r.step) used[u >> 7] = true;
  for (const CaseRun& r : kLowerRanges)
    for (uint32_t u = r.first; u <= r.last; u += r.step) used[u >> 7] = true;
  int next = 0;
  for (int p = 0; p < 512; ++p) t.pageIndex[p] = used[p] ? (int16_t)(128 * next++) : (int16_t)-1;
  fill(kUpperRanges, t.pageIndex, t.upper, t.upperExc);
  fill(kLowerRanges, t.pageIndex, t.lower, t.lowerExc);
  return t;
}

constexpr CaseTableCompact kCase = buildCompact();

// A unit on an unmapped page, or with delta 0, comes back unchanged. Upper-casing 0x00FF adds the
// delta 121 and gives 0x0178.
inline uint16_t mapCompact(uint16_t u, const std::array<int8_t, kMappedPages * 128>& deltas,
                           const std::array<uint16_t, 2 * (kMaxExceptions + 1)>& exc) {
  const int p = kCase.pageIndex[u >> 7];
  if (p < 0) return u;
  const int d = deltas[p + (u & 127)];
  if (d == -128) {
    // Linear search, reached only by marked units. Upper-casing 0x0253 finds its pair with 0x0181,
    // 210 lower, which a signed byte cannot hold.
    for (int i = 0; exc[2 * i] != 0; ++i)
      if (exc[2 * i] == u) return exc[2 * i + 1];
    return u;
  }
  return (uint16_t)((u + d) & 0xFFFF);
}

// ------------------------------------------------------- case-class tables
struct ClassEntry {
  // The min table takes unit to smallest, the max table takes it to largest; where the target is
  // the unit itself, nothing is stored.
  uint16_t unit, smallest, largest;
};
constexpr ClassEntry kClassEntries[] = {
#include "tarvelix/frame/caseclass_data.inc"
};

// Same two-level shape with 32-bit page offsets and 32-bit deltas.
struct CaseClassTable {
  int32_t pageIndex[512];
  // Points into static storage inside build, so it is not freed, and copies of the table share it.
  int32_t* deltas;
};

struct CaseClassTables {
  CaseClassTable min, max;
  CaseClassTables() {
    build(min, false);
    build(max, true);
  }
  // Run-time counterpart of buildCompact for one direction. The static storage starts zeroed and
  // has room for all 512 pages, so the page count needs no limit. Every CaseClassTables object
  // would share it; classTables keeps a single one.
  static void build(CaseClassTable& t, bool largest) {
    bool used[512] = {};
    for (const ClassEntry& e : kClassEntries)
      if ((largest ? e.largest : e.smallest) != e.unit) used[e.unit >> 7] = true;
    int pages = 0;
    for (int p = 0; p < 512; ++p) t.pageIndex[p] = used[p] ? 128 * pages++ : -1;
    static int32_t storage[2][512 * 128];
    t.deltas = storage[largest ? 1 : 0];
    for (const ClassEntry& e : kClassEntries) {
      const int32_t to = largest ? e.largest : e.smallest;
      // The test also guards the index: a unit that is its own target may lie on a page marked -1.
      if (to != e.unit) t.deltas[t.pageIndex[e.unit >> 7] + (e.unit & 127)] = to - (int32_t)e.unit;
    }
  }
  // The deltas are 32-bit because a class can reach far: K at 0x004B and KELVIN SIGN at 0x212A are
  // 8415 apart.
  static uint16_t map(const CaseClassTable& t, uint16_t u) {
    const int32_t p = t.pageIndex[u >> 7];
    return p < 0 ? u : (uint16_t)(u + t.deltas[p + (u & 127)]);
  }
};

// The tables are built on the first call; the language makes the initialization of a local static
// thread-safe.
const CaseClassTables& classTables() {
  static const CaseClassTables tables;
  return tables;
}

// Null when there is no kernel or it offers no mapper; mapInPlace then sends all units through the
// module's tables.
uint16_t (*kernelMapper())(uint16_t, int) {
  const HostKernel* k = qzKernel();
  return k ? k->caseMap : nullptr;
}

// Fetches the host mapper once per call, not per unit. Units up to 127 use the tables even when
// there is a mapper, so ASCII text maps the same on every host. One unit replaces one unit, so the
// length does not change.
template <bool Upper>
void mapInPlace(uint16_t* buf, int64_t n) {
  uint16_t (*km)(uint16_t, int) = kernelMapper();
  for (int64_t i = 0; i < n; ++i) {
    const uint16_t u = buf[i];
    if (km && u > 127)
      buf[i] = km(u, Upper ? 1 : 0);
    else
      buf[i] = Upper ? wcharupper(u) : wcharlower(u);
  }
}

}  // namespace

uint16_t wcharupper(uint16_t u) { return mapCompact(u, kCase.upper, kCase.upperExc); }
uint16_t wcharlower(uint16_t u) { return mapCompact(u, kCase.lower, kCase.lowerExc); }

void wcsupcase(uint16_t* buf, int64_t n) { mapInPlace<true>(buf, n); }
void wcslowcase(uint16_t* buf, int64_t n) { mapInPlace<false>(buf, n); }

void wcscasemin(uint16_t* buf, int64_t n) {
  const CaseClassTables& t = classTables();
  for (int64_t i = 0; i < n; ++i) buf[i] = CaseClassTables::map(t.min, buf[i]);
}

void wcscasemax(uint16_t* buf, int64_t n) {
  const CaseClassTables& t = classTables();
  for (int64_t i = 0; i < n; ++i) buf[i] = CaseClassTables::map(t.max, buf[i]);
}

uint64_t zwcslen(const uint16_t* text) {
  if (!text) return 0;
  uint64_t n = 0;
  while (text[n]) ++n;
  return n;
}

void zwcscpy(const uint16_t* src, uint16_t* dst) {
  if (!dst) return;
  if (!src) {
    dst[0] = 0;
    return;
  }
  // The terminator is copied too, so dst needs room for zwcslen(src) + 1 units. memmove keeps the
  // copy right when the two texts overlap.
  std::memmove(dst, src, (zwcslen(src) + 1) * sizeof(uint16_t));
}

void zwmemset(uint16_t* buf, uint16_t c, int64_t n) {
  for (int64_t i = 0; i < n; ++i) buf[i] = c;
}

int32_t zwmemalleq(uint16_t c, const uint16_t* buf, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (buf[i] != c) return 0;
  return 1;
}

int32_t zwmemcmp3(const uint16_t* a, const uint16_t* b, uint64_t n) {
  // Goes by units, not bytes: on a little-endian machine memcmp would put 0x0100 before 0x00FF.
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

int64_t zwmemspnne(const uint16_t* buf, uint64_t n, uint16_t c) {
  if (!buf) return -1;
  uint64_t i = 0;
  // eight units per step; the differing group is finished unit by unit
  for (; i + 8 <= n; i += 8) {
    unsigned diff = 0;
    // XOR gives 0 only for equal units, so diff stays 0 when all eight match. With n = 10 this
    // loop covers units 0 to 7 and the next one 8 and 9.
    for (int k = 0; k < 8; ++k) diff |= (unsigned)(buf[i + k] ^ c);
    if (diff) break;
  }
  for (; i < n; ++i)
    if (buf[i] != c) return (int64_t)i;
  return -1;
}

int64_t wcsspnne(const uint16_t* buf, uint64_t n, uint16_t c) {
  if (!buf) return -1;
  for (uint64_t i = 0; i < n; ++i)
    if (buf[i] != c) return (int64_t)i;
  return -1;
}

int64_t wcspbrk16(const uint16_t* buf, int64_t n, const uint16_t* set, int64_t setn) {
  if (!buf || !set || n < 1 || setn < 1) return -1;
  // The result is the lowest position in buf, whatever the order of set.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t k = 0; k < setn; ++k)
      if (buf[i] == set[k]) return i;
  return -1;
}

int64_t wcsstr16(const uint16_t* hay, int64_t haylen, const uint16_t* needle, int64_t needlelen) {
  // Tested first, so an empty needle is found at 0 even in a null or empty hay.
  if (needlelen <= 0) return 0;
  if (!hay || haylen <= 0 || needlelen > haylen) return -1;
  // The last start tried is haylen - needlelen, which keeps memcmp inside hay; for a needle of one
  // unit it compares 0 bytes.
  for (int64_t i = 0; i + needlelen <= haylen; ++i)
    if (hay[i] == needle[0] && std::memcmp(hay + i + 1, needle + 1, (size_t)(needlelen - 1) * 2) == 0) return i;
  return -1;
}

int32_t wcsieq(const uint16_t* a, int64_t alen, const uint16_t* b, int64_t blen) {
  if (alen != blen) return 0;
  // Equal units skip the mapping. The pointers are not checked, so they may be null only when
  // nothing is to be compared.
  for (int64_t i = 0; i < alen; ++i)
    if (a[i] != b[i] && wcharlower(a[i]) != wcharlower(b[i])) return 0;
  return 1;
}

// Walks the common length and remembers the first case difference, which a later real difference
// or a non-blank tail overrides. The shorter text counts as padded with blanks: "ab" against "ab"
// plus two blanks gives 0.
int32_t wcsblankicmp(const uint16_t* a, int64_t alen, const uint16_t* b, int64_t blen) {
  const int64_t m = alen < blen ? alen : blen;
  auto tailIsBlank = [](const uint16_t* t, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i)
      if (t[i] != 0x20) return false;
    return true;
  };
  if (m < 1) {
    if (alen == blen) return 0;
    if (alen > blen) return tailIsBlank(a, 0, alen) ? 0 : 2;
    return tailIsBlank(b, 0, blen) ? 0 : -2;
  }
  int32_t s = 0;
  for (int64_t i = 0; i < m; ++i) {
    if (a[i] == b[i]) continue;
    // For "aB" against "Ac", 'a' is above 'A', so s becomes 1, but the next pair, b against c once
    // lower-cased, returns -2.
    if (s == 0) s = a[i] < b[i] ? -1 : 1;
    const uint16_t x = wcharlower(a[i]), y = wcharlower(b[i]);
    if (x != y) return x < y ? -2 : 2;
  }
  if (alen == blen) return s;
  // A non-blank unit in the tail makes the longer text the greater one, even a unit below 0x20.
  if (alen > blen) return tailIsBlank(a, m, alen) ? s : 2;
  return tailIsBlank(b, m, blen) ? s : -2;
}
