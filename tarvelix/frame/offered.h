// Frame routines offered to callers outside the module that nothing here
// calls: the block pool's reset and destruction, the magnitude test of a
// vector, the four-term dot product, a variable's format from a
// specification and in-place quoting. They are declared apart from the
// headers that most of the module includes.
#pragma once
#include <cstdint>

struct CmpmBlockPool;

// Gives every block of the pool back to its first block, which stays; the
// pool is ready for new allocations. A null pool does nothing.
void cmpmblock_reset(CmpmBlockPool* pool);
// Frees every block of the pool and the pool itself. A null pool does
// nothing.
void cmpmblock_destroy(CmpmBlockPool* pool);

// magcheck over x[0..n-1], stopping at the first element that decides.
int32_t magcheckv(const double* x, int32_t n, double tol, int32_t* count);

// acc += ((p0+p1) + (p2+p3)) per group of four products, then a pair, then
// a single term: the summation order fixes the last bits.
double vecdot4(const double* x, const double* y, int64_t n);

// Sets the format fields of a variable-definition record (width int16 at
// byte 12, decimals int16 at byte 14, name pointer at byte 120, name length
// int16 at byte 136) from a terminated specification such as "BEST12.".
// Its block comes from the host's kernel pool and is never returned; when
// the pool cannot supply one the record stays as it was and the result is 1.
int varfmt_set(void* def, const char* spec);

// Quotes the value in buf in place. Modes: 1 double quotes, and when the
// quoted characters hold '&' or '%' the value is wrapped as
// %nrstr("...") with a '%' before every '%', '(' and ')' so that the text
// is never expanded; 3 single quotes followed by n (a name literal); any
// other value single quotes. Every quote character inside is doubled.
// When width is nonzero and differs from length, only the first width
// characters are quoted and the rest of the value follows the closing
// characters. Returns the length from the buffer's start to the end of the
// closing characters, or -1 (buffer unchanged) when the quoted value and
// the rest would not fit in capacity bytes.
int32_t nrstrquote(char* buf, int32_t capacity, int32_t length, int32_t mode, int32_t width);
