// Random-number engine routines offered to callers outside the module that
// nothing here calls. Declared apart from rng.h and rngmsg.h, which most of
// the engine includes.
#pragma once
#include <cstdint>

// A uniform on [0, 1) from one 64-bit hardware random value (0 when the
// processor has no such instruction).
double rdrandUniform();
// Length of a UTF-16 text without trailing blanks.
int64_t wideTrimLength(const uint16_t* text, int64_t n);
