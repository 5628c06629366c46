// The shortest round-trip text of a double, written the way the C++
// library's plain std::to_chars(first, last, double) writes it (the fewest
// significant digits that read back as the same double, the closest of them
// to the value; fixed or scientific layout, whichever is shorter, fixed on a
// tie; the exponent with a sign and at least two digits), byte for byte, for
// every double.
#pragma once

#include <cstddef>

namespace minihost::tables {

// The longest text ("-2.2250738585072014e-308").
inline constexpr size_t kNumberTextMax = 24;
// The room writeNumberText needs at p: it may write past the text's end
// (fixed-size copies in place of calls), never past this.
inline constexpr size_t kNumberTextRoom = 36;

// Writes the text of v at p (kNumberTextRoom bytes) and returns the text's
// end. Infinities and NaNs get the library's own text.
char* writeNumberText(char* p, double v);

}  // namespace minihost::tables
