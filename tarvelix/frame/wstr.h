// UTF-16 texts: length, copy, fill, compare, searches and case mapping.
//
// Counted UTF-16 text: a pointer to 16-bit units and a length in units
// (64-bit). Units are handled one at a time: surrogate pairs are not
// combined and a unit the tables do not know maps to itself. Units compare
// as unsigned values. No allocation, no state.
//
// Case mapping: wcsupcase/wcslowcase send units above 127 to the kernel's
// case mapper when the host offers one, and everything else through the
// module's own compact tables (an older edition of the character database:
// U+018E lowercases to U+0258, U+10A0 to U+10D0, no Georgian upper case).
// The compares (wcsieq, wcsblankicmp) always use the module's tables.
// wcscasemin/wcscasemax map a unit to the smallest/largest unit of its
// case-equivalence class ({K, k, KELVIN SIGN}, {S, s, LONG S}, ...).
#pragma once
#include <cstdint>

uint64_t zwcslen(const uint16_t* text);                   // null: 0
void zwcscpy(const uint16_t* src, uint16_t* dst);         // null dst: nothing; null src: empty
void zwmemset(uint16_t* buf, uint16_t c, int64_t n);
int32_t zwmemalleq(uint16_t c, const uint16_t* buf, uint64_t n);       // n = 0: 1
int32_t zwmemcmp3(const uint16_t* a, const uint16_t* b, uint64_t n);   // -1, 0, 1

// Index of the first unit that differs from c; -1 when all equal c, for a
// null buf or n = 0. The two names are the same routine.
int64_t wcsspnne(const uint16_t* buf, uint64_t n, uint16_t c);
int64_t zwmemspnne(const uint16_t* buf, uint64_t n, uint16_t c);
// First unit of buf that occurs in set; setn < 1 matches nothing.
int64_t wcspbrk16(const uint16_t* buf, int64_t n, const uint16_t* set, int64_t setn);
// First occurrence of needle; needlelen <= 0 gives 0.
int64_t wcsstr16(const uint16_t* hay, int64_t haylen, const uint16_t* needle, int64_t needlelen);

void wcsupcase(uint16_t* buf, int64_t n);
void wcslowcase(uint16_t* buf, int64_t n);
void wcscasemin(uint16_t* buf, int64_t n);
void wcscasemax(uint16_t* buf, int64_t n);
// One unit through the module's tables (no kernel mapper).
uint16_t wcharupper(uint16_t u);
uint16_t wcharlower(uint16_t u);

// 1 when the lengths agree and every pair matches after lower-casing.
int32_t wcsieq(const uint16_t* a, int64_t alen, const uint16_t* b, int64_t blen);
// Three-level compare of blank-padded texts: -2/+2 when they differ ignoring
// case, -1/+1 when they differ only in case (sign of the first case
// difference), 0 when equal.
int32_t wcsblankicmp(const uint16_t* a, int64_t alen, const uint16_t* b, int64_t blen);
