// UTF-16 texts: length, searches, case mapping and a case-blind compare.
//
// Counted UTF-16 text: a pointer to 16-bit units and a length in units
// (64-bit). Units are handled one at a time: surrogate pairs are not
// combined and a unit the tables do not know maps to itself. Units compare
// as unsigned values. No allocation, no state.
//
// Case mapping: wcsupcase sends units above 127 to the kernel's case
// mapper when the host offers one, and everything else through the
// module's own compact tables (an older edition of the character database:
// U+018E lowercases to U+0258, U+10A0 to U+10D0, no Georgian upper case).
// The compare wcsieq always uses the module's tables.
#pragma once
#include <cstdint>

uint64_t zwcslen(const uint16_t* text);                   // null: 0

// Index of the first unit that differs from c; -1 when all equal c, for a
// null buf or n = 0.
int64_t wcsspnne(const uint16_t* buf, uint64_t n, uint16_t c);
// First unit of buf that occurs in set; setn < 1 matches nothing.
int64_t wcspbrk16(const uint16_t* buf, int64_t n, const uint16_t* set, int64_t setn);
// First occurrence of needle; needlelen <= 0 gives 0.
int64_t wcsstr16(const uint16_t* hay, int64_t haylen, const uint16_t* needle, int64_t needlelen);

void wcsupcase(uint16_t* buf, int64_t n);
// One unit through the module's tables (no kernel mapper).
uint16_t wcharupper(uint16_t u);
uint16_t wcharlower(uint16_t u);

// 1 when the lengths agree and every pair matches after lower-casing.
int32_t wcsieq(const uint16_t* a, int64_t alen, const uint16_t* b, int64_t blen);
