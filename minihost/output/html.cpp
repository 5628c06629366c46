// The HTML report: one self-contained file with every output object in
// order and every graph drawn as a chart. The chart libraries are inlined,
// so the report opens without a network; charts render as SVG.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "minihost/core/text.h"
#include "minihost/output/charts.h"
#include "minihost/output/document.h"
#include "minihost/output/numfmt.h"
#include "minihost/output/service.h"

namespace minihost {

namespace {

using nlohmann::ordered_json;

// Only these four characters are replaced. The single quote stays as it is, so an attribute value
// built from the result has to stand in double quotes, as data-path and data-graph do.
std::string esc(const std::string& text) {
  // The page is UTF-8: what the user's bytes hold that is not goes as U+FFFD.
  const std::string s = utf8Clean(text);
  std::string o;
  o.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o += c;
    }
  }
  return o;
}

// Text that goes inside a <script> element: no "</script" (in any case)
// can end it early. Only that sequence is touched; it can stand in a
// library's strings or comments, where "<\/" means the same.
std::string scriptSafe(std::string s) {
  // After a hit the search resumes two characters on, which is past the "<" in both cases, so a
  // replaced sequence is not found again. Near the end of the text substr returns fewer than six
  // characters, and the comparison then simply fails.
  for (size_t at = 0; (at = s.find("</", at)) != std::string::npos; at += 2) {
    // The lower-case copy serves the comparison only. The text itself keeps its case, and just the
    // two characters before the name are rewritten.
    std::string next = s.substr(at + 2, 6);
    for (char& c : next) c = (char)std::tolower((unsigned char)c);
    if (next == "script") s.replace(at, 2, "<\\/");
  }
  return s;
}

// The test for npos matters: substr(npos) would throw for a text that is empty or all blanks, so
// such a text comes back empty.
std::string trimLeft(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Returns false only when the file cannot be opened, and then leaves `out` as it was. An empty
// file counts as read. Binary mode keeps the bytes free of line-end translation.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Shared start of the item writers. The label is printed only where it adds something to the
// title.
void heading(std::ostringstream& o, const OutItem& it) {
  if (!it.title.empty()) o << "<h4>" << esc(it.title) << "</h4>\n";
  if (!it.label.empty() && it.label != it.title && it.kind != "table") o << "<p class=\"label\">" << esc(it.label) << "</p>\n";
}

void table(std::ostringstream& o, const OutItem& it) {
  heading(o, it);
  o << "<table class=\"tvx\" data-path=\"" << esc(it.path) << "\"><thead><tr>";
  for (const OutColumn& c : it.columns) o << "<th>" << esc(c.label.empty() ? c.name : c.label) << "</th>";
  o << "</tr></thead><tbody>\n";
  for (const auto& row : it.rows) {
    o << "<tr>";
    for (size_t c = 0; c < row.size(); ++c) {
      // Types 3 to 5 are the numeric ones (typeName in json.cpp calls them integer, long and
      // number) and are aligned right through the class "n". A row may hold more cells than there
      // are columns; the index test comes first, so the extra cells are written as plain ones.
      const bool num = c < it.columns.size() && it.columns[c].type >= 3 && it.columns[c].type <= 5;
      o << (num ? "<td class=\"n\">" : "<td>") << esc(row[c].text) << "</td>";
    }
    o << "</tr>\n";
  }
  o << "</tbody></table>\n";
  for (const std::string& f : it.footnotes) o << "<p class=\"foot\">" << esc(f) << "</p>\n";
}

void factoid(std::ostringstream& o, const OutItem& it) {
  heading(o, it);
  o << "<table class=\"tvx fact\" data-path=\"" << esc(it.path) << "\"><tbody>\n";
  for (const OutFact& f : it.facts)
    o << "<tr><th>" << esc(f.label) << "</th><td class=\"n\">" << esc(f.value.text) << "</td></tr>\n";
  o << "</tbody></table>\n";
}

void tree(std::ostringstream& o, const OutItem& it) {
  heading(o, it);
  o << "<div class=\"tree\" data-path=\"" << esc(it.path) << "\">\n";
  // Level 1 is the outermost and gets no indent; each further level adds 1.5em, so level 3 is set
  // in by 3em. The max keeps a level of 0 or less from giving a negative padding, which CSS
  // rejects.
  for (const OutTreeRow& r : it.tree)
    o << "<div style=\"padding-left:" << 1.5 * std::max(0, r.level - 1) << "em\">" << esc(r.text) << "</div>\n";
  o << "</div>\n";
}

void matrix(std::ostringstream& o, const OutItem& it) {
  heading(o, it);
  if (!it.label.empty() && it.label != it.title) o << "<p class=\"label\">" << esc(it.label) << "</p>\n";
  // The width goes to bestText for every cell; 12 stands in when the item sets none.
  const int w = it.cellWidth > 0 ? it.cellWidth : 12;
  // A vector has no row labels, so the empty corner cell and the row headers must be left out
  // together, or the header would no longer line up with the body.
  const bool vector = it.kind == "vector";
  o << "<table class=\"tvx\" data-path=\"" << esc(it.path) << "\"><thead><tr>";
  if (!vector) o << "<th></th>";
  // Missing labels are replaced by the position counted from 1, so a matrix with two labels and
  // three columns is headed by the two labels and "3".
  for (int c = 0; c < it.ncols; ++c)
    o << "<th>" << esc(c < (int)it.colLabels.size() ? it.colLabels[(size_t)c] : std::to_string(c + 1)) << "</th>";
  o << "</tr></thead><tbody>\n";
  for (int r = 0; r < it.nrows; ++r) {
    o << "<tr>";
    if (!vector) o << "<th>" << esc(r < (int)it.rowLabels.size() ? it.rowLabels[(size_t)r] : std::to_string(r + 1)) << "</th>";
    for (int c = 0; c < it.ncols; ++c) {
      // Values lie row by row: with 3 columns, row 1 and column 2 (both from 0) give 1 * 3 + 2 =
      // 5. The product is formed in size_t so that it cannot overflow int. Where the values run
      // out, the cell stays empty.
      const size_t k = (size_t)r * (size_t)it.ncols + (size_t)c;
      o << "<td class=\"n\">" << (k < it.values.size() ? esc(trimLeft(bestText(it.values[k], w))) : "") << "</td>";
    }
    o << "</tr>\n";
  }
  o << "</tbody></table>\n";
}

// A graph as a figure: its chart, or a warning when this host cannot draw
// it; the specification goes to `specs` under the chart's id.
void figure(std::ostringstream& o, ordered_json& specs, int& chart, const ordered_json& spec, const std::string& name,
            const std::string& what, const std::string& caption) {
  o << "<figure class=\"graph\">";
  // A null specification means that no chart could be made. It takes no number and adds nothing to
  // `specs`, so the driver finds an element for every id it reads there.
  if (spec.is_null()) {
    o << "<p class=\"warning\">The graph " << esc(what) << " cannot be drawn by this host.</p>";
  } else {
    // The counter belongs to the caller and runs through the whole report, which keeps ids unique;
    // the first chart is "chart-1". The same id must be used in `specs` and on the div, since it
    // is the only link between them.
    const std::string id = "chart-" + std::to_string(++chart);
    specs[id] = spec;
    o << "<div class=\"chart\" id=\"" << id << "\" data-graph=\"" << esc(name) << "\"></div>";
  }
  o << "<figcaption>" << esc(caption) << "</figcaption></figure>\n";
}

// Writes the log lines that fall due before item number `upTo`. `next` is the caller's and only
// moves forward, so a line is written once. The loop stops at the first line with a larger
// `after`: with values 0, 2, 3 and upTo 2, the first two are written and the third waits.
void logLines(std::ostringstream& o, const OutDocument& doc, size_t& next, size_t upTo) {
  for (; next < doc.log.size() && doc.log[next].after <= upTo; ++next) {
    const OutLogLine& l = doc.log[next];
    o << "<p class=\"" << (l.error ? "error" : "warning") << "\">" << (l.error ? "ERROR: " : "WARNING: ")
      << esc(l.text) << "</p>\n";
  }
}

// The selectors depend on the class names and the tvx-errors id written by the functions here;
// renaming one means changing both places.
const char* kStyle = R"(
body { font-family: sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.2em; margin-top: 1.6em; } h3 { font-size: 1.05em; }
h4 { font-size: 1em; margin: 1.2em 0 0.3em; }
table.tvx { border-collapse: collapse; margin: 0.3em 0 1em; font-size: 0.9em; }
table.tvx th, table.tvx td { border: 1px solid #ccc; padding: 2px 8px; }
table.tvx thead th { background: #eef2f7; }
table.tvx td.n { text-align: right; font-variant-numeric: tabular-nums; }
table.fact th { text-align: left; font-weight: normal; }
p.label { font-style: italic; margin: 0.2em 0; }
p.note { margin: 0.6em 0; }
p.warning { color: #8a5a00; } p.error { color: #b00020; font-weight: bold; }
figure.graph { margin: 1em 0 1.5em; } figure.graph figcaption { font-size: 0.85em; color: #555; }
#tvx-errors { color: #b00020; white-space: pre-wrap; }
)";

// Draws every chart with the svg renderer; errors go into #tvx-errors, and
// the body is marked when all charts are done.
const char* kDriver = R"(
(function () {
  var box = document.getElementById('tvx-errors');
  function fail(msg) { box.textContent += msg + '\n'; document.body.setAttribute('data-chart-errors', 'yes'); }
  window.addEventListener('error', function (e) { fail('error: ' + e.message); });
  var origError = console.error;
  console.error = function () { fail('console: ' + Array.prototype.join.call(arguments, ' ')); origError.apply(console, arguments); };
  var specs = JSON.parse(document.getElementById('tvx-specs').textContent);
  var jobs = Object.keys(specs).map(function (id) {
    return vegaEmbed('#' + id, specs[id], { mode: 'vega-lite', renderer: 'svg', actions: false })
      .then(function () { document.getElementById(id).setAttribute('data-rendered', 'yes'); })
      .catch(function (err) { fail(id + ': ' + err); });
  });
  Promise.all(jobs).then(function () { document.body.setAttribute('data-charts-done', String(jobs.length)); });
})();
)";

}  // namespace

// The directory is fixed when the program is compiled. Without the macro the result is empty.
std::string htmlLibDir() {
#ifdef TVX_HTML_LIBS_DIR
  return TVX_HTML_LIBS_DIR;
#else
  return std::string();
#endif
}

std::string outputHtml(const std::string& libDir, std::string& error) {
  // The order counts: script elements run in the order of the page, vega-lite builds on vega, and
  // vega-embed uses both.
  const char* libs[] = {"vega/build/vega.min.js", "vega-lite/build/vega-lite.min.js",
                        "vega-embed/build/vega-embed.min.js"};
  std::string scripts;
  for (const char* l : libs) {
    std::string text;
    const std::string path = (std::filesystem::path(libDir) / l).string();
    // One missing library ends the whole report. The empty result is the sign of failure for
    // writeOutputHtml, with the reason in `error`.
    if (!readFile(path, text)) {
      error = "The chart library " + path + " is missing; run scripts/setup.sh to install it. No HTML report is written.";
      return std::string();
    }
    scripts += "<script>" + scriptSafe(text) + "</script>\n";
  }
  const OutDocument& doc = outputDocument();
  std::ostringstream body;
  // Starts as an object, not as null: a report without charts then carries "{}", on which the
  // driver's Object.keys works and gives no jobs.
  ordered_json specs = ordered_json::object();
  size_t nextLog = 0;
  int chart = 0;
  for (size_t i = 0; i < doc.items.size(); ++i) {
    // Comes before the test for hidden items, so messages logged ahead of a hidden item still
    // appear in their place.
    logLines(body, doc, nextLog, i);
    const OutItem& it = *doc.items[i];
    if (it.hidden) continue;
    if (it.kind == "table" || it.kind == "data") {
      // A dependency graph table is drawn; every other table is shown as one.
      const ordered_json grid = charts::matrixGraphSpec(it);
      if (grid.is_null()) {
        table(body, it);
      } else {
        figure(body, specs, chart, grid, it.name, it.title, it.title);
        // figure writes no footnotes, so those of a table drawn as a chart are added here, in the
        // form that table uses.
        for (const std::string& f : it.footnotes) body << "<p class=\"foot\">" << esc(f) << "</p>\n";
      }
    }
    else if (it.kind == "factoid") factoid(body, it);
    else if (it.kind == "tree") tree(body, it);
    else if (it.kind == "matrix" || it.kind == "vector") matrix(body, it);
    else if (it.kind == "note") body << "<p class=\"note\">" << esc(it.text) << "</p>\n";
    else if (it.kind == "section")
      body << (it.level <= 1 ? "<h2>" : "<h3>") << esc(it.title) << (it.level <= 1 ? "</h2>\n" : "</h3>\n");
    else if (it.kind == "group" && !it.path.empty())
      body << "<h4 class=\"group\" data-path=\"" << esc(it.path) << "\">" << esc(it.title) << " (" << esc(it.path)
           << ")</h4>\n";
    else if (it.kind == "graph")
      figure(body, specs, chart, charts::chartSpec(it), charts::templateName(it.path),
             it.label.empty() ? it.name : it.label, it.label);
  }
  // Writes what was logged after the last item, which no turn of the loop reaches.
  logLines(body, doc, nextLog, doc.items.size());
  // Compact text, with bytes that are not UTF-8 replaced; the default error handler would throw on
  // them. The escaping of "<" that follows keeps a label from closing the script element, and
  // JSON.parse turns the escape back into the character.
  std::string specText = specs.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // '<' only occurs inside strings of the JSON text.
  for (size_t at = 0; (at = specText.find('<', at)) != std::string::npos;) specText.replace(at, 1, "\\u003c");
  // The driver runs as soon as the browser reaches it, so the error box, the chart divs and the
  // specifications must all stand before it in the page, and the libraries before that.
  std::ostringstream o;
  o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>tarvelix report</title>\n<style>"
    << kStyle << "</style>\n"
    << scripts << "</head>\n<body>\n<h1>tarvelix report</h1>\n<div id=\"tvx-errors\"></div>\n"
    << body.str() << "<script type=\"application/json\" id=\"tvx-specs\">" << specText << "</script>\n<script>"
    << kDriver << "</script>\n</body></html>\n";
  return o.str();
}

bool writeOutputHtml(const std::string& path, const std::string& libDir, std::string& error, const std::string& shown) {
  // The text is built before the file is opened, so a missing library leaves an earlier report at
  // this path untouched.
  const std::string text = outputHtml(libDir, error);
  if (text.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also sees a write that fails late, for example
  // on a full disk. A file that could not be opened ends up in the same test, as the stream is
  // then already in a failed state.
  out.close();
  if (!out) {
    error = "The HTML report " + (shown.empty() ? path : shown) + " cannot be written.";
    return false;
  }
  return true;
}

}  // namespace minihost
