// The value of a decimal number's text, the same double that the C++
// library's std::from_chars(first, last, double) reads from it (the
// correctly rounded value, ties to even), bit for bit, with most texts read
// in a few multiplications: up to 19 significant digits and a normal
// result take a 64 x 128-bit product with a power of five; the rest (more
// digits, results near the limits of the doubles, products too close to a
// rounding boundary to decide) go to from_chars itself.
#pragma once

namespace minihost::tables {

// Reads a finite number at p (before e); returns its end, or null when
// there is none or it is not finite.
const char* readDecimal(const char* p, const char* e, double& out);

}  // namespace minihost::tables
