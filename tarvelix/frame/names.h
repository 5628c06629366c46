// Blank-padded names and counted byte texts.
//
// The host keeps names, labels and character values as fixed-width fields
// padded on the right with blanks, and passes texts as (pointer, length)
// without a terminator. These routines measure, compare, copy and clean such
// texts. Bytes compare as unsigned values. Nothing here allocates or keeps
// state; only collcmp and collequal call the host (its collating service).
//
// Position result of the blank-padded compares: +p when the first text is
// greater at 1-based position p, -p when it is smaller, 0 when the texts
// are equal after padding the shorter one with blanks.
//
// Lengths: 32-bit signed unless a 64-bit type is shown. In blankcmp,
// blankicmp and collcmp a null text has length 0 and a length of -1 means
// "up to the terminating zero byte". Copies take the source first.
#pragma once
#include <cstdint>

// Length without trailing blanks; n < 1 comes back unchanged.
int32_t strtrimlen(const char* text, int32_t n);
// The same for a 64-bit count; a null text or n = 0 gives 0.
uint64_t trimlen(const char* text, uint64_t n);

int32_t blankcmp(const char* a, int32_t alen, const char* b, int32_t blen);
// 64-bit lengths, a null text is empty, -1 has no special meaning.
int64_t blankpadcmp(const char* a, int64_t alen, const char* b, int64_t blen);
// Case-blind (ASCII) blankcmp: upper(a) - upper(b) at the first differing
// pair inside the common length, a signed position in the padded tail.
int32_t blankicmp(const char* a, int32_t alen, const char* b, int32_t blen);
// upper(a_i) - upper(b_i) at the first difference among n bytes; n < 1: 0.
int32_t zstrnicmp(const char* a, const char* b, int32_t n);

// Position result under the host's collating sequence: through the host's
// collating compare when one is in force, else blankcmp on the weights of
// the host's translation table (identity without a host or a table).
// flags is reserved for the host's compare; pass 0.
int32_t collcmp(const char* a, int32_t alen, const char* b, int32_t blen, int32_t flags);
// 1 when equal under the collating sequence; different lengths never are.
int32_t collequal(const char* a, int32_t alen, const char* b, int32_t blen);

// Copies into a field. width >= 0: min(srclen, width) bytes then blanks up
// to width. width < 0: a terminated buffer of -width bytes (at most
// -width-1 bytes copied, then a zero byte). A null src gives a blank field
// (or an empty text) and 0. Returns the bytes copied. Overlap is allowed.
int32_t zfldcopyn(const char* src, int32_t srclen, char* dst, int32_t width);
// min(srclen, width) bytes, then blanks up to width. Overlap is allowed.
void zfldcopy(const char* src, int32_t srclen, char* dst, int32_t width);

// ASCII case conversion in place; bytes 128..255 are never touched.
void zupcase(char* buf, int64_t n);
void zlowcase(char* buf, int64_t n);

// Strips surrounding blanks and one pair of matching quotes (" or ').
// *len is the length on entry and receives the kept length; returns the
// first kept byte.
const char* zdequote(const char* text, int64_t* len);

// Bytes before the terminating zero; null gives 0.
int64_t zstrlen(const char* text);

inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
