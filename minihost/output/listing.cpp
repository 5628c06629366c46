// The text listing of output objects: titles centred in LINESIZE, tables
// with column labels (split into panels when wider than a line), factoids
// as label and value, trees indented by level, matrices with row and
// column labels, notes and section titles. An object that does not fit the
// rest of the page starts a new one (PAGESIZE).
#include <algorithm>
#include <sstream>

#include "minihost/core/host.h"
#include "minihost/output/document.h"
#include "minihost/output/numfmt.h"

namespace minihost {

namespace {

std::string trimLeft(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Half of the spare width goes in front, rounded down: a 5-character title in a 20-column line
// gets 7 blanks. Text longer than the line comes back whole and unpadded.
std::string centred(const std::string& s, int ls) {
  const int pad = std::max(0, (ls - (int)s.size()) / 2);
  return std::string((size_t)pad, ' ') + s;
}

std::string left(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }
std::string right(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }

// Runs of blanks and line breaks in the text count as one separator. A word longer than ls is not
// cut but stands on a line of its own.
std::vector<std::string> wrap(const std::string& text, int ls) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word, line;
  while (in >> word) {
    if (!line.empty() && (int)(line.size() + 1 + word.size()) > ls) {
      out.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  // Empty text still yields one empty line, so callers can rely on at least one element.
  if (!line.empty() || out.empty()) out.push_back(line);
  return out;
}

void titleLines(std::vector<std::string>& out, const OutItem& it, int ls) {
  // This blank line separates the object from the one before it, with or without a title.
  out.push_back("");
  if (!it.title.empty()) {
    for (const std::string& l : wrap(it.title, ls)) out.push_back(centred(l, ls));
    out.push_back("");
  }
}

// Lays out a grid of cells (first row the header) in panels that fit the
// line; a leading text column is repeated in every panel. Columns are at
// least minWidths wide; returns the widths used.
std::vector<size_t> grid(std::vector<std::string>& out, const std::vector<std::vector<std::string>>& cells,
                         const std::vector<bool>& rightAligned, int ls, bool repeatFirst,
                         const std::vector<size_t>& minWidths = {}, bool skipHeader = false) {
  // The empty result has a meaning for listRowsSoFar, which reads missing widths as a table not
  // yet started.
  if (cells.empty() || cells[0].empty()) return {};
  const size_t nc = cells[0].size();
  std::vector<size_t> w(nc, 1);
  // Widths start at the minimum and grow with the cells, so a later part holding a longer value
  // can be wider than the first part.
  for (size_t c = 0; c < nc && c < minWidths.size(); ++c) w[c] = std::max(w[c], minWidths[c]);
  for (const auto& row : cells)
    for (size_t c = 0; c < nc && c < row.size(); ++c) w[c] = std::max(w[c], row[c].size());
  const size_t gap = 2;
  size_t c0 = repeatFirst ? 1 : 0;
  bool firstPanel = true;
  // The firstPanel test lets the body run once even when c0 equals nc, as for a matrix with no
  // columns beside its row labels.
  while (c0 < nc || firstPanel) {
    std::vector<size_t> cols;
    size_t width = 0;
    if (repeatFirst) {
      cols.push_back(0);
      width = w[0];
    }
    size_t c = c0;
    // An empty panel takes its first column even if that is wider than the line, otherwise the
    // loop could not advance. Example with ls 80, a repeated column of 10 and three of 30: 10 + 32
    // + 32 = 74 fits, 106 does not, so the third opens a second panel.
    while (c < nc && (cols.empty() || width + gap + w[c] <= (size_t)ls)) {
      width += (cols.empty() ? 0 : gap) + w[c];
      cols.push_back(c++);
    }
    if (!firstPanel && !skipHeader) out.push_back("");
    // Each panel is centred by its own width, so a narrow last panel starts further right.
    const int pad = std::max(0, (ls - (int)width) / 2);
    for (size_t r = skipHeader ? 1 : 0; r < cells.size(); ++r) {
      const auto& row = cells[r];
      std::string line((size_t)pad, ' ');
      for (size_t k = 0; k < cols.size(); ++k) {
        const size_t col = cols[k];
        // A row shorter than the header shows blanks in its missing cells. The conditional yields
        // a temporary string, which the reference keeps alive for this pass.
        const std::string& s = col < row.size() ? row[col] : std::string();
        if (k) line += std::string(gap, ' ');
        line += rightAligned[col] ? right(s, w[col]) : left(s, w[col]);
      }
      const size_t e = line.find_last_not_of(' ');
      out.push_back(e == std::string::npos ? "" : line.substr(0, e + 1));
    }
    firstPanel = false;
    if (c == c0) break;  // nothing more fits
    c0 = c;
  }
  return w;
}

// The table's rows from `from` on; with header, the title and column
// labels first. Rows that come in parts keep the widths of the first part.
std::vector<size_t> tableLines(std::vector<std::string>& out, const OutItem& it, int ls, size_t from, bool header,
                               const std::vector<size_t>& widths) {
  if (header) titleLines(out, it, ls);
  // The label row is built even when it will not be printed, because grid measures it and skips
  // row 0 when header is false.
  std::vector<std::vector<std::string>> cells(1);
  std::vector<bool> rightAligned;
  std::vector<size_t> minWidths = widths;
  for (const OutColumn& c : it.columns) {
    cells[0].push_back(c.label.empty() ? c.name : c.label);
    rightAligned.push_back(c.type == 3 || c.type == 4 || c.type == 5);
    // Later parts should fit the columns the first part sets up.
    if (widths.empty() && !it.complete) minWidths.push_back((size_t)std::max(c.width, c.type == 6 ? 8 : 12));
  }
  for (size_t i = from; i < it.rows.size(); ++i) {
    std::vector<std::string> r;
    for (const OutCell& c : it.rows[i]) r.push_back(c.text);
    cells.push_back(r);
  }
  // A text first column is taken as the row's identification and repeated in every panel, provided
  // there is another column beside it.
  const bool repeat = !it.columns.empty() && it.columns[0].type == 6 && it.columns.size() > 1;
  std::vector<size_t> used = grid(out, cells, rightAligned, ls, repeat, minWidths, !header);
  // Footnotes wait for the complete table; otherwise they would appear between two parts of its
  // rows.
  if (it.complete)
    for (const std::string& f : it.footnotes)
      for (const std::string& l : wrap(f, ls)) out.push_back(l);
  return used;
}

void factoidLines(std::vector<std::string>& out, const OutItem& it, int ls) {
  titleLines(out, it, ls);
  // A label equal to the title is not printed a second time.
  if (!it.label.empty() && it.label != it.title) {
    out.push_back(centred(it.label, ls));
    out.push_back("");
  }
  size_t lw = 0, vw = 0;
  for (const OutFact& f : it.facts) {
    lw = std::max(lw, f.label.size());
    vw = std::max(vw, f.value.text.size());
  }
  // The block is centred as a whole: with a longest label of 10 and a longest value of 6 it is 20
  // wide, so an 80-column line gets 30 blanks in front.
  const int pad = std::max(0, (ls - (int)(lw + 4 + vw)) / 2);
  for (const OutFact& f : it.facts) {
    std::string line = std::string((size_t)pad, ' ') + left(f.label, lw + 4) + f.value.text;
    const size_t e = line.find_last_not_of(' ');
    out.push_back(e == std::string::npos ? "" : line.substr(0, e + 1));
  }
}

void treeLines(std::vector<std::string>& out, const OutItem& it, int ls) {
  titleLines(out, it, ls);
  // Levels of 1 and below start at the margin and each further level adds two blanks, so level 3
  // is indented by 4. Long rows are not wrapped.
  for (const OutTreeRow& r : it.tree) out.push_back(std::string((size_t)(2 * std::max(0, r.level - 1)), ' ') + r.text);
}

void matrixLines(std::vector<std::string>& out, const OutItem& it, int ls) {
  titleLines(out, it, ls);
  if (!it.label.empty() && it.label != it.title) {
    out.push_back(centred(it.label, ls));
    out.push_back("");
  }
  const int w = it.cellWidth > 0 ? it.cellWidth : 12;
  const bool vector = it.kind == "vector";
  std::vector<std::vector<std::string>> cells;
  std::vector<bool> rightAligned;
  std::vector<std::string> header;
  // A vector has no row labels. The header, the alignment flags and each row must leave that
  // column out together, or the flags would apply to the wrong columns.
  if (!vector) {
    header.push_back("");
    rightAligned.push_back(false);
  }
  for (int c = 0; c < it.ncols; ++c) {
    // Columns without a label are numbered from 1, and rows below follow the same rule.
    header.push_back(c < (int)it.colLabels.size() ? it.colLabels[(size_t)c] : std::to_string(c + 1));
    rightAligned.push_back(true);
  }
  cells.push_back(header);
  for (int r = 0; r < it.nrows; ++r) {
    std::vector<std::string> row;
    if (!vector) row.push_back(r < (int)it.rowLabels.size() ? it.rowLabels[(size_t)r] : std::to_string(r + 1));
    for (int c = 0; c < it.ncols; ++c) {
      // Values are stored row by row: with 3 columns, row 1 and column 2 (both from 0) is element
      // 5. Elements beyond the stored values are shown blank.
      const size_t k = (size_t)r * (size_t)it.ncols + (size_t)c;
      row.push_back(k < it.values.size() ? trimLeft(bestText(it.values[k], w)) : std::string());
    }
    cells.push_back(row);
  }
  grid(out, cells, rightAligned, ls, !vector);
}

int lineSize() {
  double v = 132;
  kOptions.getNumber("LINESIZE", &v);
  // Narrower settings are raised to 20 columns.
  return std::max(20, (int)v);
}

}  // namespace

std::string valueText(const OutValue& v) {
  switch (v.kind) {
    case OutValue::Number: return trimLeft(bestText(v.num, 12));
    case OutValue::Integer: return std::to_string(v.i);
    case OutValue::Text: return v.text;
    default: return std::string();
  }
}

// Builds the lines without printing them or changing the object. A kind not named here, such as a
// group or a view, gives no lines, which listObject takes as nothing to list.
std::vector<std::string> listingLines(const OutItem& it, int ls) {
  std::vector<std::string> out;
  if (it.kind == "table") tableLines(out, it, ls, 0, true, {});
  else if (it.kind == "factoid") factoidLines(out, it, ls);
  else if (it.kind == "tree") treeLines(out, it, ls);
  else if (it.kind == "matrix" || it.kind == "vector") matrixLines(out, it, ls);
  else if (it.kind == "note") {
    out.push_back("");
    for (const std::string& l : wrap(it.text, ls)) out.push_back(l);
  } else if (it.kind == "section") {
    out.push_back("");
    for (const std::string& l : wrap(it.title, ls)) out.push_back(centred(l, ls));
  } else if (it.kind == "graph") {
    out.push_back("");
    out.push_back(centred("Graph " + (it.label.empty() ? it.name : it.label) + " (drawn in the --html report)", ls));
  }
  return out;
}

namespace {

void emit(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  HostPrintState st{};
  kPrint.state(&st);
  // A new page is started when the object misses the rest of this page but fits on a whole one.
  // With 60-line pages and 12 lines left, 20 lines move to the next page, while 70 lines simply
  // run on from here.
  if ((int)lines.size() > st.linesLeft && (int)lines.size() <= st.pageSize && st.linesLeft < st.pageSize)
    kPrint.newPage();
  for (const std::string& l : lines) {
    if (!l.empty()) kPrint.text(1, l.data(), l.size());
    kPrint.lineEnd();
  }
}

}  // namespace

namespace {
// A section's title waits for the first object listed under it, so a
// section with nothing in it leaves no title in the listing.
std::vector<std::string> g_pendingTitle;

void emitPendingTitle() {
  if (g_pendingTitle.empty()) return;
  emit(g_pendingTitle);
  // Cleared so that later objects in the section do not print the title again.
  g_pendingTitle.clear();
}
}  // namespace

// Lists the rows added since the last call. Empty listedWidths mark the first part, which carries
// the title and labels; listedRows is where the next part begins.
void listRowsSoFar(OutItem& it) {
  if (it.listed || it.hidden || it.kind != "table") return;
  std::vector<std::string> lines;
  const bool header = it.listedWidths.empty();
  const std::vector<size_t> w = tableLines(lines, it, lineSize(), it.listedRows, header, it.listedWidths);
  if (header) it.listedWidths = w;
  it.listedRows = it.rows.size();
  if (!lines.empty()) emitPendingTitle();
  emit(lines);
}

// Footnotes before index from were there when the table was listed. For an object not yet listed
// nothing is printed here, since tableLines will take all its footnotes.
void listLateFootnotes(OutItem& it, size_t from) {
  if (!it.listed || it.hidden) return;
  std::vector<std::string> lines;
  for (size_t i = from; i < it.footnotes.size(); ++i)
    for (const std::string& l : wrap(it.footnotes[i], lineSize())) lines.push_back(l);
  emit(lines);
}

// The listed flag makes a repeated call harmless, so closing, delivering and finishing the output
// can each come here for the same object.
void listObject(OutItem& it) {
  if (it.listed) return;
  if (it.kind == "table" && !it.listedWidths.empty()) {
    listRowsSoFar(it);  // the rest of a table listed in parts
    it.listed = true;
    return;
  }
  it.listed = true;
  // A hidden object counts as listed but prints nothing and leaves the section title waiting.
  if (it.hidden) return;
  if (it.kind == "section") {
    // A new section replaces a title that is still waiting, which is how an empty section
    // disappears.
    g_pendingTitle = listingLines(it, lineSize());
    return;
  }
  std::vector<std::string> lines = listingLines(it, lineSize());
  if (lines.empty()) return;
  emitPendingTitle();
  emit(lines);
}

}  // namespace minihost
