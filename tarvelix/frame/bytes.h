// Byte searches, fills, compares, copies and integer text on counted
// buffers (pointer and length, no terminator). Indices count from 0; a
// search that finds nothing returns -1. Bytes compare as unsigned values.
// Copies take the source first. No allocation, no state, no host service.
//
// Lengths are 32-bit signed unless a 64-bit type is shown; null and empty
// inputs give the neutral results noted per routine.
#pragma once
#include <cstdint>

int32_t zmemidx(const char* buf, int32_t n, int c);    // n < 1: -1 (buf untested)
int32_t zmemidxn(const char* buf, int32_t n, int c);   // also -1 for a null buf
int64_t zmemchr(const char* buf, uint64_t n, int c);   // null or n = 0: -1
int32_t zstrchr(const char* buf, int32_t n, int c);    // null or n < 0: -1
int32_t zstrrchr(const char* buf, int32_t n, int c);   // last occurrence
// First byte of buf that occurs in set.
int32_t zmempbrk(const char* buf, int32_t n, const char* set, int32_t setn);
// First byte of buf that does not occur in set (setn < 1: index 0).
int32_t zmemnotin(const char* buf, int32_t n, const char* set, int32_t setn);
// First byte that differs from c.
int64_t zmemspnne(const char* buf, uint64_t n, int c);
// First occurrence of needle; needlelen < 0 means a terminated needle, an
// empty needle is found at 0.
int32_t zstrstr(const char* hay, int32_t haylen, const char* needle, int32_t needlelen);
int32_t zmemmem(const char* hay, int32_t haylen, const char* needle, int32_t needlelen);

// 1 when all n bytes equal c (the byte value comes first); n < 1 gives 1.
int32_t zmemalleq(int c, const char* buf, int32_t n);
int32_t zmemalleqn(int c, const char* buf, uint64_t n);
void zmemset(char* buf, int c, int64_t n);
// -1, 0 or 1 by the first differing byte.
int32_t zmemcmp3(const char* a, const char* b, uint64_t n);
// Front-to-back copy: dst must not lie after src inside the source range.
void zmemcopy(const char* src, char* dst, int64_t n);
// Correct for every overlap.
void zmemmove(const char* src, char* dst, int64_t n);
// Terminated copy; null dst: nothing; null src: dst becomes empty.
void zstrcpy(const char* src, char* dst);

// Decimal text of a 32-bit value, no terminator; returns the characters
// written (at most 11).
int32_t zitoa(int32_t value, char* buf);
// Right-aligned in buf[0..width-1] (width >= 1), blanks on the left; a value
// that does not fit fills the field with '*' and returns -1, else 0.
int32_t zitoright(int32_t value, char* buf, int32_t width);
// Field of |width| <= 15 characters: right-aligned for width > 0,
// left-aligned for width < 0; width 0 or |width| > 15 writes nothing.
void zitofield(int32_t value, int32_t width, char* buf);
// Parses a signed decimal integer from a counted text. Returns 0 parsed,
// -1 no digit, -2 negative length (outputs untouched), -3 sign not allowed
// or sign without digits, -4 out of range (value 0, the digit run consumed).
// consumed receives the characters used, value the number.
int32_t zatoi(const char* text, int32_t n, int32_t allowsign, int32_t* consumed, int32_t* value);
