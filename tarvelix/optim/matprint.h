// Line-printer matrix printer: prints matrices on the listing (not through
// output objects), split into panels that fit the line size, centred, with
// page breaks that repeat the title and the column header.
//
// printmat takes a MatPrintSpec; zero or null fields take the defaults noted
// below. It keeps no state between calls; the arrays it needs come from the
// host kernel pool and go back before it returns; the print indent is
// restored. printlblmat prints a labelled packed symmetric matrix.
// pvalue_format writes a p-value in `width` characters ("<.0001" below the
// smallest printable value).
#pragma once
#include <cstdint>

struct MatPrintSpec;
struct MatLayout;

using MatValueGetter = double (*)(const MatPrintSpec* spec, int32_t i, int32_t j);
using MatCellPrinter = void (*)(const MatPrintSpec* spec, int32_t i, int32_t j, int32_t width);
using MatLabelPrinter = void (*)(const MatPrintSpec* spec, int32_t k, int32_t width);
using MatTitlePrinter = void (*)(const void* title);

struct MatPrintSpec {
  int32_t rows;
  int32_t cols;
  const double* values;
  int32_t shape;               // 0/'r' row-major, 'c', 'd', 's', 'l', 't', 'u'
  int32_t lead;                // 0: cols (rows for 'c')
  MatValueGetter value_getter; // null: zpmval
  MatCellPrinter cell_printer;
  int32_t col_width;           // 0 automatic
  int32_t gap;                 // 0: 2; negative: 0
  int32_t max_extra;           // 0: 4; negative: 0
  int32_t group;
  const int32_t* col_codes;
  const char* row_labels;
  int32_t row_label_width;     // 0: 8
  int32_t row_label_stride;
  MatLabelPrinter row_label_printer;
  const char* col_labels;
  int32_t col_label_width;     // 0: 8
  int32_t col_label_stride;
  MatLabelPrinter col_label_printer;
  const char* corner;
  MatTitlePrinter title_printer;
  int32_t title_lines;
  const void* title;
  const char* right_labels;
  int32_t right_label_width;   // 0: 40
  int32_t right_label_stride;
  uint8_t format;              // 'b', 'e', 'q', 'p', 'c' or other
  uint8_t centre_once;
  uint8_t header_kind;
  uint8_t small_values;
  uint8_t underline;
  void* user_data;
  int32_t centre_column;       // out
  int32_t panel_width;         // out
  MatLayout* layout;           // set during the call
};

// The working layout of one printmat call; label printers and value getters
// reach it through spec->layout.
struct MatLayout {
  int32_t row;
  int32_t col;
  int32_t firstCol;
  int32_t endCol;
  int32_t rowLabelWidth;
  int32_t colLabelWidth;
  int32_t rightWidth;
  int32_t colWidth;
  int32_t cellWidth;
  int32_t gap;
  int32_t extra;
  char formchar;
};

int32_t printmat(MatPrintSpec* spec);
double zpmval(const MatPrintSpec* spec, int32_t i, int32_t j);
int32_t linecentre(int32_t width);
int32_t maxTrimLength(const char* texts, int32_t width, int32_t stride, int32_t count);
int32_t title_lines_store(int32_t flags, const char* text);
void title_lines_print(const void* text);
int32_t pvalue_format(double p, int32_t width, int32_t decimals, char* out);
void printlblmat(const double* matrix, int32_t n, const char* const* names, int32_t width, int32_t decimals,
                 const char* corner, const char* title, const char* subtitle);
