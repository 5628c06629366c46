// What the output service has received: every output object in the order
// it was created, as the renderers read it. The text listing is written
// when an object is complete; the JSON form is written once, at the end.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace minihost {

struct OutValue {
  enum Kind { None, Number, Integer, Text } kind = None;
  double num = 0;
  int64_t i = 0;
  std::string text;
};

struct OutCell {
  OutValue raw;
  std::string text;   // as formatted for the listing (right-aligned numbers are trimmed)
};

// An attribute the service kept as given (not interpreted, or unknown).
struct OutAttr {
  uint32_t message;
  uint16_t code;
  uint8_t kind;
  std::string value;
};

struct OutColumn {
  std::string name, label, format, role;
  int width = 0;
  int decimals = -1;    // attribute 270
  int type = 0;         // 3 integer, 4 long integer, 5 number, 6 text
  int textLength = 0;   // attribute 289
  const void* cell = nullptr;
};

struct OutFact {
  std::string label;
  OutCell value;
  std::string format;
};

struct OutTreeRow {
  int level;
  std::string text;
};

struct OutItem {
  int seq = 0;
  std::string kind;   // table, factoid, tree, data, matrix, vector, note, section, group, notes, graph, view
  std::string path, name, label, title;
  std::vector<std::string> groups;          // enclosing groups, outermost first
  std::vector<OutColumn> columns;
  std::vector<std::vector<OutCell>> rows;
  std::vector<std::pair<std::string, OutValue>> dynamics;
  std::vector<OutFact> facts;
  std::vector<OutTreeRow> tree;
  // matrix and vector
  int nrows = 0, ncols = 0, cellWidth = 0;
  std::vector<double> values;               // row-major, nrows * ncols
  std::vector<std::string> rowLabels, colLabels;
  std::vector<std::string> footnotes;
  std::string text;                         // note text
  int level = 0;                            // section level
  std::vector<OutAttr> attributes;          // kept as given
  const OutItem* data = nullptr;            // graph and view: the data object drawn
  bool complete = false;
  bool listed = false;
  bool hidden = false;                      // published without a listing of its own
  bool rowParts = false;                    // rows come in parts (closed with 300 = 1)
  size_t listedRows = 0;                    // rows already in the listing (row parts)
  std::vector<size_t> listedWidths;         // column widths of the rows listed so far
};

// A WARNING or ERROR line of the log, placed after the objects made before it.
struct OutLogLine {
  size_t after;          // number of items made when it was logged
  bool error;
  std::string text;
};

struct OutDocument {
  std::vector<std::unique_ptr<OutItem>> items;
  std::vector<OutLogLine> log;
  std::vector<std::string> groupStack;
  OutItem stray;   // attributes sent to objects that have no item of their own
  OutItem* add(const std::string& kind);
};

OutDocument& outputDocument();
// Clears the document (tests; a new session).
void outputReset();
// Keeps a WARNING or ERROR line of the log in its place among the objects.
void outputLogged(bool error, const std::string& text);

// The HTML report: every object in order (tables in the listing's formats,
// notes, the log's warnings and errors) and every graph as a chart drawn by
// the chart libraries inlined from `libDir` (vega, vega-lite, vega-embed
// under their package folders). False with `error` set when it cannot be
// written.
std::string outputHtml(const std::string& libDir, std::string& error);
// `shown` names the report in messages when `path` is a temporary file.
bool writeOutputHtml(const std::string& path, const std::string& libDir, std::string& error,
                     const std::string& shown = "");

// Writes an object to the listing once. A table whose rows come in parts
// is listed as far as it goes: the title and header with the first part,
// then each further part's rows in the same columns.
void listObject(OutItem& item);
void listRowsSoFar(OutItem& item);
// Footnotes from `from` on that reached an object after it was listed.
void listLateFootnotes(OutItem& item, size_t from);
// The listing lines of an object, for a line size.
std::vector<std::string> listingLines(const OutItem& item, int lineSize);

// The JSON text of the whole document, and the file form.
std::string outputJson();
bool writeOutputJson(const std::string& path, std::string& error, const std::string& shown = "");

// The text of a value as the JSON and listing show it.
std::string valueText(const OutValue& v);

}  // namespace minihost
