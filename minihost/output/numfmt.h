// Number formats of the stand-in host: w.d, BESTw., Ew., PVALUEw.d,
// PNAMEw. and the integer form w., with missing values shown as ".".
#pragma once
#include <string>

namespace minihost {

struct FormatSpec {
  std::string name;   // upper case, without width ("" for w.d)
  int width = -1;     // -1: not given
  int decimals = -1;  // -1: not given
};

// Parses "BEST12.", "8.3", "PVALUE6.4", "$20.", "E10.", "PVALUE"; false
// when the text is not a format specification.
bool parseFormatSpec(const std::string& text, FormatSpec& out);

// The text of a number under a format, right-aligned in its width. A value
// that does not fit the width is shown in the best form that does, and
// wider only when nothing fits (never cut).
std::string formatNumber(const FormatSpec& spec, double value);
std::string formatNumber(const std::string& spec, double value);

// The shortest exact-enough text of a number (BEST without a width).
std::string bestText(double value, int width = 12);

}  // namespace minihost
