/*
 * Prints matrices as text in panels of columns that fit the line size, with titles, labels and
 * page breaks. printmat measures the labels, derives the column widths and panel size from them,
 * picks the number formats for those widths and then prints panel by panel; each step reads what
 * the earlier ones left in a Printer. Values come through a getter, by default one that
 * understands several storage shapes, and label, cell and title callbacks can replace the standard
 * output. Title lines are split once into a file-wide table that the title printing reads later. A
 * separate, simpler routine prints a packed symmetric matrix with names.
 */
#include "tarvelix/optim/matprint.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/options.h"
#include "host/print.h"
#include "host/missing.h"
#include "tarvelix/frame/names.h"
#include "tarvelix/frame/zmath.h"

namespace {

// Position in a lower triangle packed by rows, with the indices swapped when needed: (2,1) and
// (1,2) both give 2 * 3 / 2 + 1 = 4.
inline int64_t pidx(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Title segments of the step: up to 10 lines of one title text.
struct TitleSegments {
  int32_t count = 0;
  uint16_t start[10] = {};
  uint16_t length[10] = {};
};
// Shared by title_lines_store and title_lines_print. It keeps offsets, not text, so printing must
// be given the same text that was stored last; the 16-bit fields need offsets below 65536.
TitleSegments g_titles;

void defaultRowLabel(const MatPrintSpec* spec, int32_t i, int32_t width) {
  const MatLayout* L = spec->layout;
  // The stride falls back to the label width and that to 8, so labels stored without padding
  // between them need no stride. The column labels follow the same rule.
  const int32_t stride = spec->row_label_stride ? spec->row_label_stride : spec->row_label_width ? spec->row_label_width : 8;
  const char* label = spec->row_labels + (int64_t)i * stride;
  const int32_t len = std::min<int32_t>(width, (int32_t)trimlen(label, (uint64_t)(spec->row_label_width ? spec->row_label_width : 8)));
  (void)L;
  qzPrintTextAt(label, (size_t)len, 0);
}

void defaultColLabel(const MatPrintSpec* spec, int32_t j, int32_t cellWidth) {
  const MatLayout* L = spec->layout;
  const int32_t width = spec->col_label_width ? spec->col_label_width : 8;
  const int32_t stride = spec->col_label_stride ? spec->col_label_stride : width;
  const char* label = spec->col_labels + (int64_t)j * stride;
  const int32_t m = std::min<int32_t>((int32_t)trimlen(label, (uint64_t)width), L->colLabelWidth);
  // The last argument is the label length less the cell width: 5 characters in a cell of 14 pass
  // -9.
  qzPrintTextAt(label, (size_t)m, m - cellWidth);
}

// Exponents beyond 31 either way are held at that end of the table.
double powerOfTen(int32_t k) {
  static const double kPow[32] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10,
                                  1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                  1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
  k = clampi(k, -31, 31);
  return k >= 0 ? kPow[k] : 1.0 / kPow[-k];
}

// Magnitude below which a value switches to the small-value format. Width 12 and code 8 give 10 to
// the power 5 - 8, or 0.001. Codes above 32 give 0, which turns the switch off, while code -99 is
// clamped to 1e31 and so catches nearly every value.
double smallThreshold(int32_t code, int32_t colWidth) {
  if (code > 32) return 0.0;
  const int32_t q = std::min(colWidth - 7, 8);
  return powerOfTen(q - code);
}

}  // namespace

// Full shapes use the leading dimension, which defaults to the row count for 'c' and the column
// count otherwise. The packed shapes share one layout: 's' mirrors it, 'l' and 't' give 0 above
// the diagonal, 'u' gives 0 below it. Shape 'd' stores the diagonal alone.
double zpmval(const MatPrintSpec* spec, int32_t i, int32_t j) {
  const double* v = spec->values;
  const int32_t lead = spec->lead ? spec->lead : (spec->shape == 'c' ? spec->rows : spec->cols);
  switch (spec->shape) {
    case 0:
    case 'r': return v[(int64_t)i * lead + j];
    case 'c': return v[i + (int64_t)j * lead];
    case 'd': return i == j ? v[i] : 0.0;
    case 's': return v[pidx(i, j)];
    case 'l':
    case 't': return i >= j ? v[pidx(i, j)] : 0.0;
    case 'u': return i <= j ? v[pidx(i, j)] : 0.0;
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "zpmval: invalid shape=%c", (char)spec->shape);
      qzInternalError(buf);
      return 0.0;
    }
  }
}

// Returns a column counted from 1: a width of 60 on a line of 80 gives 11. Text wider than the
// line, or centring switched off, gives 1.
int32_t linecentre(int32_t w) {
  const HostPrintStateEx st = qzPrintStateGet();
  if (!st.centre) return 1;
  const int32_t d = st.lineSize - w;
  return d < 0 ? 1 : d / 2 + 1;
}

int32_t maxTrimLength(const char* texts, int32_t width, int32_t stride, int32_t count) {
  if (count < 1) return 0;
  // Without texts to measure, the full width is reserved.
  if (!texts || width == 0) return width;
  int32_t best = 0;
  for (int32_t k = 0; k < count; ++k)
    best = std::max<int32_t>(best, (int32_t)trimlen(texts + (int64_t)k * stride, (uint64_t)width));
  return best;
}

// Returns the number of lines plus one, or 0 for a null text; the first argument is ignored.
// "A\nB" is stored as two segments and returns 3. Lines after the tenth are dropped, and a
// trailing newline yields an empty last line.
int32_t title_lines_store(int32_t, const char* text) {
  g_titles.count = 0;
  if (!text) return 0;
  const size_t n = std::strlen(text);
  size_t s = 0;
  do {
    size_t e = s;
    while (e < n && text[e] != '\n') ++e;
    g_titles.start[g_titles.count] = (uint16_t)s;
    g_titles.length[g_titles.count] = (uint16_t)(e - s);
    ++g_titles.count;
    s = e + 1;
  } while (s <= n && g_titles.count < 10);
  return g_titles.count + 1;
}

void title_lines_print(const void* title) {
  const char* text = static_cast<const char*>(title);
  if (!text || g_titles.count == 0) return;
  const HostPrintStateEx st = qzPrintStateGet();
  // The title goes to a new page unless more lines are left than it needs, so it is not split.
  if (st.linesLeft > g_titles.count)
    qzPrintLineEnd();
  else
    qzPrintNewPage();
  const int32_t indent = st.indent;
  // Centring is worked out over the whole line, so the current indent is set aside meanwhile and
  // put back at the end. Positions count from 0 and linecentre from 1, hence the subtraction
  // below.
  qzPrintIndentSet(1);
  for (int32_t k = 0; k < g_titles.count; ++k) {
    qzPrintPositionSet(linecentre(g_titles.length[k]) - 1);
    qzPrintTextAt(text + g_titles.start[k], g_titles.length[k], 0);
    qzPrintLineEnd();
  }
  qzPrintIndentSet(indent);
}

// Writes w characters, so out must hold that many. Widths of 1 and 2 are too narrow for a number
// and get asterisks with return value 1; beyond 32 the field is blanked and the first 32 places
// are used.
int32_t pvalue_format(double p, int32_t w, int32_t d, char* out) {
  if (w <= 0) w = 6;
  if (w == 1 || w == 2) {
    std::memcpy(out, "**", (size_t)w);
    return 1;
  }
  if (w > 32) {
    std::memset(out, ' ', (size_t)w);
    w = 32;
  }
  const int32_t digits = (d > 0 && d <= w - 2) ? d : w - 2;
  if (ismissing(p) || !std::isfinite(p)) {
    qzMissingFormat(p, w, out);
    return 0;
  }
  if (p < 0) p = 0;
  // Smallest value the digits can show. With w = 6 and d = 4 it is 0.0001, and a p of 0.00003 is
  // written as 0.0001 with its leading zero, at index 6 - 4 - 2 = 0, replaced: "<.0001". Negative
  // values were set to 0 and print the same way.
  const double limit = 1.0 / powchk(10.0, digits);
  if (p < limit) {
    qzFixedFormat(limit, w, digits, out);
    out[w - digits - 2] = '<';
    return 0;
  }
  qzValueFormat(p, w, digits, out);
  return 0;
}

namespace {

// Working state of one printmat call. Its layout member is what spec->layout points to, so label
// and cell callbacks can read the widths and the current row and column from it.
struct Printer {
  MatPrintSpec* spec;
  MatLayout L{};
  MatValueGetter get;
  MatLabelPrinter rowPrinter = nullptr, colPrinter = nullptr;
  int32_t rightWidth = 0;
  int32_t rightStride = 0;
  int32_t titleLines = 0;
  int32_t allCode = 99;
  std::vector<int32_t> codes;      // per column ('c')
  std::vector<double> thresholds;  // per column ('c', small values)
  double threshold = 0.0;
  bool pformat = false;
  int32_t pvalueWidth = 0;

  void title() {
    qzPrintLineEnd();
    qzPrintLineKind('h');
    if (spec->title_printer)
      spec->title_printer(spec->title);
    else
      title_lines_print(spec->title);
  }

  void header(int32_t c0, int32_t c1) {
    if (spec->header_kind) {
      qzPrintLineEnd();
      qzPrintLineKind('h');
    } else {
      qzPrintLineKind('d');
    }
    // Also guards the calls below: without column labels or a label callback colPrinter is null
    // and this width is 0.
    if (L.colLabelWidth == 0) return;
    if (spec->corner) qzPrintTextAt(spec->corner, std::strlen(spec->corner), 0);
    qzPrintPositionSet(L.rowLabelWidth);
    for (int32_t j = c0; j < c1; ++j) {
      L.col = j;
      colPrinter(spec, j, L.cellWidth);
    }
    if (spec->underline) {
      // The rule is as long as the header line just written, so the position has to be read before
      // that line is ended.
      const int32_t len = qzPrintStateGet().position;
      qzPrintLineEnd();
      std::string rule((size_t)len, L.formchar);
      qzPrintTextAt(rule.data(), rule.size(), 0);
    }
    qzPrintLineEnd();
  }

  int32_t codeFor(int32_t j) const { return spec->format == 'c' ? codes[j] : allCode; }

  void cell(int32_t i, int32_t j, int32_t k) {
    // The part of the cell not used by the number goes in front of it, which right-aligns columns
    // under wider labels.
    const int32_t offset = L.cellWidth - L.colWidth;
    if (spec->cell_printer) {
      qzPrintPositionSet(qzPrintStateGet().position + offset);
      spec->cell_printer(spec, i, j, L.colWidth);
      return;
    }
    const double v = get(spec, i, j);
    char buf[40];
    // P-values have a fixed width of 6 whatever the column width and sit at the right edge of the
    // cell: row labels of 8, cells of 14 and k = 1 place them at 8 + 14 + 14 - 6 = 30.
    if (pformat) {
      pvalue_format(v, 6, 4, buf);
      qzPrintPositionSet(L.rowLabelWidth + k * L.cellWidth + L.cellWidth - 6);
      qzPrintTextAt(buf, 6, 0);
      return;
    }
    int32_t code = codeFor(j);
    if (spec->small_values && std::isfinite(v) && v != 0.0) {
      const double t = spec->format == 'c' ? (thresholds.empty() ? 0.0 : thresholds[j]) : threshold;
      // The replacement code is the negated digit count, between 1 and 8: a column of width 12
      // gets -5. Zero and nonfinite values keep the normal format.
      const int32_t s = std::max(1, std::min(L.colWidth - 7, 8));
      if (t > 0 && -t < v && v < t) code = -s;
    }
    qzValueFormat(v, L.colWidth, code, buf);
    qzPrintPositionSet(L.rowLabelWidth + offset + k * L.cellWidth);
    qzPrintTextAt(buf, (size_t)L.colWidth, 0);
  }
};

// Missing and nonfinite values are passed over; if nothing else is found the result is 0. It reads
// through the getter, so a caller's getter is asked for elements before printing starts.
double largestAbs(const MatPrintSpec* spec, MatValueGetter get, int32_t j0, int32_t j1) {
  double m = 0.0;
  for (int32_t i = 0; i < spec->rows; ++i)
    for (int32_t j = j0; j < j1; ++j) {
      const double v = get(spec, i, j);
      if (std::isfinite(v) && !ismissing(v)) m = std::max(m, std::fabs(v));
    }
  return m;
}

// The widths of the row, column and right labels.
void labelWidths(Printer& P) {
  // Label texts are measured, so unused width is given back to the numbers. A label callback's
  // output cannot be measured; its width is taken from the spec, or 8.
  MatPrintSpec* spec = P.spec;
  MatLayout& L = P.L;
  if (spec->row_labels && !spec->row_label_printer) {
    P.rowPrinter = &defaultRowLabel;
    const int32_t w = spec->row_label_width ? spec->row_label_width : 8;
    L.rowLabelWidth = maxTrimLength(spec->row_labels, w, spec->row_label_stride ? spec->row_label_stride : w, spec->rows);
  } else if (spec->row_label_printer) {
    P.rowPrinter = spec->row_label_printer;
    L.rowLabelWidth = spec->row_label_width ? spec->row_label_width : 8;
  }
  if (spec->col_labels && !spec->col_label_printer) {
    P.colPrinter = &defaultColLabel;
    const int32_t w = spec->col_label_width ? spec->col_label_width : 8;
    L.colLabelWidth = maxTrimLength(spec->col_labels, w, spec->col_label_stride ? spec->col_label_stride : w, spec->cols);
  } else if (spec->col_label_printer) {
    P.colPrinter = spec->col_label_printer;
    L.colLabelWidth = spec->col_label_width ? spec->col_label_width : 8;
  }
  if (spec->right_labels) {
    const int32_t w = spec->right_label_width ? spec->right_label_width : 40;
    P.rightStride = spec->right_label_stride ? spec->right_label_stride : w;
    P.rightWidth = maxTrimLength(spec->right_labels, w, P.rightStride, spec->rows);
  }
  // A corner text widens the label column but does not create one where there are no row labels.
  if (L.rowLabelWidth != 0 && spec->corner)
    L.rowLabelWidth = std::max<int32_t>(L.rowLabelWidth, (int32_t)std::strlen(spec->corner));
}

// The column and cell widths, the gap and the columns of one panel, which
// fill the line size as evenly as the panels allow.
int32_t panelColumns(Printer& P, int32_t lineSize) {
  MatPrintSpec* spec = P.spec;
  MatLayout& L = P.L;
  char fc[64];
  size_t fcLen = 0;
  L.formchar = (qzOptionText("FORMCHAR", fc, sizeof fc, &fcLen) == 0 && fcLen >= 2) ? fc[1] : '-';

  int32_t Lw = lineSize - L.rowLabelWidth;
  // Zero means the default of 2 and a negative value means no gap; max_extra below follows the
  // same convention with a default of 4.
  L.gap = spec->gap == 0 ? 2 : spec->gap < 0 ? 0 : spec->gap;
  const bool autoWidth = spec->col_width == 0;
  // An automatic width starts between 8 and 12. A given width loses its sign and is capped at 32,
  // which keeps a formatted number inside the 40-byte buffer of the cell printing.
  L.colWidth = autoWidth ? clampi(Lw / spec->cols - L.gap, 8, 12) : std::min(std::abs(spec->col_width), 32);
  L.cellWidth = std::max(L.colWidth, L.colLabelWidth) + L.gap;
  if (spec->right_labels) {
    // Right labels are cut, to nothing if need be, so that one cell still fits beside them.
    P.rightWidth = std::max(0, std::min(P.rightWidth, Lw - L.cellWidth - L.gap));
    if (P.rightWidth != 0) Lw -= L.gap + P.rightWidth;
  }
  L.rightWidth = P.rightWidth;
  int32_t perPanel = clampi(Lw / std::max(1, L.cellWidth), 1, spec->cols);
  // Evens out the panels without adding one. For 9 columns and 70 free places, the width starts at
  // 8 and the cell at 10, so 7 would fit; two panels are needed anyway, so they take 5 and 4
  // instead of 7 and 2. The 20 spare places then widen each column to 12.
  if (perPanel < spec->cols) {
    const int32_t panels = (spec->cols + perPanel - 1) / perPanel;
    perPanel = (spec->cols + panels - 1) / panels;
  }
  int32_t spare = Lw - perPanel * L.cellWidth;
  if (autoWidth) {
    L.colWidth = std::min(spare / perPanel + L.colWidth, 12);
    L.cellWidth = std::max(L.colWidth, L.colLabelWidth) + L.gap;
    spare = Lw - perPanel * L.cellWidth;
  }
  const int32_t maxExtra = spec->max_extra == 0 ? 4 : spec->max_extra < 0 ? 0 : spec->max_extra;
  // What is still spare is spread over the cells, and over the right label if there is one, as
  // additional gap.
  L.extra = clampi(spare / (perPanel + (P.rightWidth ? 1 : 0)), 0, maxExtra);
  L.gap += L.extra;
  L.cellWidth += L.extra;
  return perPanel;
}

// The number format of every column (or of all), and the thresholds under
// which small values print in E notation.
void numberFormats(Printer& P) {
  // Needs the final column width. Given codes save the scan of the values; otherwise the code
  // follows from the largest magnitude, taken per column for 'c' and over the whole matrix by
  // default, so that one code suits the largest entry.
  MatPrintSpec* spec = P.spec;
  const MatLayout& L = P.L;
  switch (spec->format) {
    case 'b': P.allCode = 99; break;
    case 'e': P.allCode = -99; break;
    case 'q': P.allCode = 98; break;
    case 'p': P.pformat = true; break;
    case 'c':
      P.codes.assign((size_t)spec->cols, 99);
      for (int32_t j = 0; j < spec->cols; ++j)
        P.codes[j] = spec->col_codes ? spec->col_codes[j]
                                     : qzPrintPanelInfo(largestAbs(spec, P.get, j, j + 1), L.colWidth);
      if (spec->small_values) {
        P.thresholds.resize((size_t)spec->cols);
        for (int32_t j = 0; j < spec->cols; ++j) P.thresholds[j] = smallThreshold(P.codes[j], L.colWidth);
      }
      break;
    default:
      P.allCode = spec->col_codes ? spec->col_codes[0]
                                  : qzPrintPanelInfo(largestAbs(spec, P.get, 0, spec->cols), L.colWidth);
      break;
  }
  // With 'b' and 'q' the codes exceed 32, so the threshold is 0 and small values print like the
  // rest.
  if (spec->small_values && spec->format != 'c') P.threshold = smallThreshold(P.allCode, L.colWidth);
}

// The rows of one panel, columns c0 to c1, with the page breaks of the
// groups and the page.
void panelRows(Printer& P, int32_t c0, int32_t c1) {
  MatPrintSpec* spec = P.spec;
  MatLayout& L = P.L;
  for (int32_t i = 0; i < spec->rows; ++i) {
    L.row = i;
    qzPrintLineKind('d');
    if (P.rowPrinter) P.rowPrinter(spec, i, L.rowLabelWidth);
    qzPrintPositionSet(L.rowLabelWidth);
    for (int32_t j = c0; j < c1; ++j) {
      L.col = j;
      P.cell(i, j, j - c0);
    }
    qzPrintPositionSet(L.rowLabelWidth + (c1 - c0) * L.cellWidth);
    if (P.rightWidth)
      qzPrintTextAt(spec->right_labels + (int64_t)i * P.rightStride, (size_t)P.rightWidth, -L.gap);
    qzPrintLineEnd();
    if (i + 1 < spec->rows) {
      const int32_t left = qzPrintStateGet().linesLeft;
      bool brk = false;
      if (spec->group > 0 && (i + 1) % spec->group == 0) {
        // Size of the next group, which may be a short last one. It moves to a new page unless it
        // fits together with its separating line: a group of 5 breaks with 6 lines left and gets a
        // blank line with 7.
        const int32_t k = std::min(spec->group, spec->rows - i - 1);
        if (k + 1 >= left)
          brk = true;
        else if (k > 0)
          qzPrintLineEnd();
      } else if (left <= 1) {
        brk = true;
      }
      // The title and column header are repeated so that the continued page can be read by itself.
      if (brk) {
        qzPrintNewPage();
        if (spec->title) P.title();
        P.header(c0, c1);
      }
    }
  }
}

// One panel: the page or the spacing before it, its centring, the header
// and the rows.
void printPanel(Printer& P, int32_t c0, int32_t c1) {
  MatPrintSpec* spec = P.spec;
  MatLayout& L = P.L;
  L.firstCol = c0;
  L.endCol = c1;
  const bool first = c0 == 0;
  // Lines of the panel body, with one blank between groups: 10 rows in groups of 5 need 11.
  const int32_t body = qzPrintStateGet().singleLine ? 1
                       : spec->rows + (spec->group > 0 ? (spec->rows - 1) / spec->group : 0);
  int32_t need = first ? body + 2 : body + 4;
  if (first && spec->title) need = P.titleLines + 3 + body;
  // A panel that does not fit in the rest of the page starts on a new one; one taller than a page
  // is then broken up by panelRows.
  if (need >= qzPrintStateGet().linesLeft) {
    qzPrintNewPage();
    if (spec->title) P.title();
  } else if (first) {
    if (spec->title) P.title();
  } else {
    qzPrintTargetSet(2);
  }
  // With centre_once later panels keep the indent of the first, so a narrower last panel lines up
  // with it on the left. The first panel's indent and width are also reported back through the
  // spec.
  if (first || !spec->centre_once) {
    int32_t width = (c1 - c0) * L.cellWidth + L.rowLabelWidth;
    if (P.rightWidth) width += P.rightWidth + L.gap;
    const int32_t indent = linecentre(width);
    qzPrintIndentSet(indent);
    if (first) {
      spec->centre_column = indent;
      spec->panel_width = width;
    }
  }
  P.header(c0, c1);
  panelRows(P, c0, c1);
}

}  // namespace

int32_t printmat(MatPrintSpec* spec) {
  if (spec->rows < 1 || spec->cols < 1) return 0;
  // Supplies the line size for the layout and the indent that is put back at the end.
  const HostPrintStateEx st0 = qzPrintStateGet();
  Printer P;
  P.spec = spec;
  // Points into the local Printer, so it is valid for callbacks during this call and is cleared
  // before returning.
  spec->layout = &P.L;
  P.get = spec->value_getter ? spec->value_getter : &zpmval;
  labelWidths(P);
  const int32_t perPanel = panelColumns(P, st0.lineSize);
  // With a cell callback no formats are needed, so the values are not scanned.
  if (!spec->cell_printer) numberFormats(P);
  // The line count feeds the page check of the first panel. A title callback has to state its own
  // count in title_lines, and it is called only when spec->title is set too.
  if (!spec->title_printer && spec->title)
    P.titleLines = title_lines_store(0x20000, static_cast<const char*>(spec->title));
  else if (spec->title_printer)
    P.titleLines = spec->title_lines;
  for (int32_t c0 = 0; c0 < spec->cols; c0 += perPanel) printPanel(P, c0, std::min(c0 + perPanel, spec->cols));
  qzPrintLineEnd();
  qzPrintIndentSet(st0.indent);
  spec->layout = nullptr;
  return 0;
}

// Reads the matrix as a packed lower triangle and prints it as a full symmetric one. Null names
// and a null corner print as blanks.
void printlblmat(const double* matrix, int32_t n, const char* const* names, int32_t width, int32_t decimals,
                 const char* corner, const char* title, const char* subtitle) {
  if (n <= 0 || !matrix) return;
  const HostPrintStateEx st0 = qzPrintStateGet();
  qzPrintIndentSet(1);
  qzPrintLineKind('d');
  int32_t nameWidth = 0;
  for (int32_t i = 0; i < n; ++i) nameWidth = std::max<int32_t>(nameWidth, names && names[i] ? (int32_t)std::strlen(names[i]) : 0);
  if (!corner) corner = "";
  const int32_t labelCol = std::max<int32_t>(nameWidth, (int32_t)std::strlen(corner));
  const int32_t colWidth = std::min(std::max(nameWidth, width), 14);
  const int32_t L = st0.lineSize - labelCol;
  int32_t perPanel = std::max(1, L / (colWidth + 2));
  int32_t gap = 2;
  const int32_t panels = (n + perPanel - 1) / perPanel;
  // A gap of 1 is used only where it saves a panel. For 7 columns of width 8 on 63 places, a gap
  // of 2 fits 6 per panel and needs two panels, while a gap of 1 fits all 7 in one.
  if (panels > 1) {
    const int32_t p2 = std::max(1, L / (colWidth + 1));
    if ((n + p2 - 1) / p2 != panels) {
      gap = 1;
      perPanel = p2;
    }
  }
  auto name = [&](int32_t i) { return names && names[i] ? names[i] : ""; };
  for (int32_t first = 0; first < n; first += perPanel) {
    const int32_t m = std::min(perPanel, n - first);
    // Run at the top of each panel and again after a page break, so the titles and column names
    // reappear on the new page.
    auto start = [&] {
      qzPrintLineEnd();
      qzPrintIndentSet(1);
      if (title && *title) {
        qzPrintLineKind('h');
        qzLinePrintf("%s", title);
        if (subtitle && *subtitle) qzLinePrintf("%s", subtitle);
        qzPrintTargetSet(2);
        qzPrintLineKind('d');
      }
      qzPrintf("%-*s", labelCol, corner);
      for (int32_t j = first; j < first + m; ++j) qzPrintf("%*s%*s", gap, "", colWidth, name(j));
      // The width is taken from the header text just written, so this must come before the line is
      // ended; the rows that follow use the same indent.
      qzPrintIndentSet(linecentre(qzPrintStateGet().position));
      qzPrintLineEnd();
      qzPrintTargetSet(2);
    };
    start();
    for (int32_t i = 0; i < n; ++i) {
      if (qzPrintStateGet().linesLeft < 2) {
        qzPrintNewPage();
        start();
      }
      qzPrintf("%-*s", labelCol, name(i));
      for (int32_t j = first; j < first + m; ++j) qzPrintf("%*s%*.*f", gap, "", colWidth, decimals, matrix[pidx(i, j)]);
      qzPrintLineEnd();
    }
    qzPrintTargetSet(1);
  }
  qzPrintIndentSet(st0.indent);
}
