// The JSON form of the output: every object in the order it was created.
#include <fstream>
#include <nlohmann/json.hpp>

#include "minihost/output/codes.h"
#include "minihost/output/document.h"

namespace minihost {

namespace {

using nlohmann::ordered_json;

ordered_json raw(const OutValue& v) {
  switch (v.kind) {
    // JSON has no form for NaN or infinity, so both become null.
    case OutValue::Number:
      if (std::isnan(v.num) || std::isinf(v.num)) return nullptr;  // missing values
      return v.num;
    case OutValue::Integer: return v.i;
    case OutValue::Text: return v.text;
    default: return nullptr;
  }
}

// Carries the value and its formatted text side by side, so a reader can calculate with the one
// and show the other.
ordered_json cell(const OutCell& c) { return ordered_json{{"raw", raw(c.raw)}, {"text", c.text}}; }

const char* typeName(int t) {
  switch (t) {
    case 3: return "integer";
    case 4: return "long";
    case 5: return "number";
    case 6: return "text";
    default: return "unknown";
  }
}

// Codes that the lookups do not know are kept with the name "unknown"; the numbers are written in
// any case, so nothing is lost.
ordered_json attributes(const std::vector<OutAttr>& attrs) {
  ordered_json a = ordered_json::array();
  for (const OutAttr& at : attrs) {
    const OutputCode* code = outputAttribute(at.code);
    const OutputCode* msg = outputMessage(at.message);
    a.push_back(ordered_json{{"message", at.message},
                             {"messageName", msg ? msg->name : "unknown"},
                             {"code", at.code},
                             {"codeName", code ? code->name : "unknown"},
                             {"kind", at.kind},
                             {"value", at.value}});
  }
  return a;
}

ordered_json item(const OutItem& it) {
  ordered_json j;
  j["seq"] = it.seq;
  j["kind"] = it.kind;
  j["path"] = it.path;
  j["name"] = it.name;
  j["label"] = it.label;
  j["title"] = it.title;
  j["groups"] = it.groups;
  // Tables and data sets get "columns" and "rows" even when empty, so readers can rely on the
  // keys. Other kinds have them only if they hold columns.
  if (it.kind == "table" || it.kind == "data" || !it.columns.empty()) {
    ordered_json cols = ordered_json::array();
    for (const OutColumn& c : it.columns) {
      ordered_json col{{"name", c.name}, {"label", c.label}, {"format", c.format}, {"type", typeName(c.type)},
                       {"width", c.width}};
      if (!c.role.empty()) col["role"] = c.role;
      cols.push_back(col);
    }
    j["columns"] = cols;
    ordered_json rows = ordered_json::array();
    for (const auto& r : it.rows) {
      ordered_json row = ordered_json::array();
      for (const OutCell& c : r) row.push_back(cell(c));
      rows.push_back(row);
    }
    j["rows"] = rows;
  }
  if (!it.dynamics.empty()) {
    // An array of name and value pairs, which keeps the order of the list.
    ordered_json d = ordered_json::array();
    for (const auto& [name, v] : it.dynamics) d.push_back(ordered_json{{"name", name}, {"value", raw(v)}});
    j["dynamic"] = d;
  }
  if (it.kind == "factoid") {
    ordered_json f = ordered_json::array();
    for (const OutFact& fa : it.facts)
      f.push_back(ordered_json{{"label", fa.label}, {"raw", raw(fa.value.raw)}, {"text", fa.value.text},
                               {"format", fa.format}});
    j["facts"] = f;
  }
  // A tree uses the key "rows" too, but with objects of level and text in place of arrays of
  // cells.
  if (it.kind == "tree") {
    ordered_json t = ordered_json::array();
    for (const OutTreeRow& r : it.tree) t.push_back(ordered_json{{"level", r.level}, {"text", r.text}});
    j["rows"] = t;
  }
  if (it.kind == "matrix" || it.kind == "vector") {
    j["rowLabels"] = it.rowLabels;
    j["columnLabels"] = it.colLabels;
    j["width"] = it.cellWidth;
    ordered_json rows = ordered_json::array();
    for (int r = 0; r < it.nrows; ++r) {
      ordered_json row = ordered_json::array();
      for (int c = 0; c < it.ncols; ++c) {
        // The same row-by-row layout as in the HTML report: with 4 columns, row 2 and column 1
        // (both from 0) are value 9. A position beyond the stored values keeps the default
        // OutValue, so each row still has `ncols` entries.
        const size_t k = (size_t)r * (size_t)it.ncols + (size_t)c;
        OutValue v;
        if (k < it.values.size()) {
          v.kind = OutValue::Number;
          v.num = it.values[k];
        }
        row.push_back(raw(v));
      }
      rows.push_back(row);
    }
    j["values"] = rows;
  }
  if (it.kind == "note") j["text"] = it.text;
  // For a data set the `text` member holds the name under "dataSet"; for a note it is the note
  // itself.
  if (it.kind == "data") j["dataSet"] = it.text;
  // Hidden objects stay in the JSON with this mark, while the HTML report leaves them out. The key
  // is absent for the others.
  if (it.hidden) j["hidden"] = true;
  if (it.kind == "section") j["level"] = it.level;
  if (!it.footnotes.empty()) j["footnotes"] = it.footnotes;
  if (!it.attributes.empty()) j["attributes"] = attributes(it.attributes);
  return j;
}

}  // namespace

// Attributes that belong to no object go under "unattached", and only if there are some. "objects"
// is always written, as an empty array if need be. The text is indented by one blank per level and
// ends with a line feed.
std::string outputJson() {
  ordered_json doc;
  ordered_json objs = ordered_json::array();
  for (const auto& it : outputDocument().items) objs.push_back(item(*it));
  doc["objects"] = objs;
  if (!outputDocument().stray.attributes.empty()) doc["unattached"] = attributes(outputDocument().stray.attributes);
  // Labels and titles are the user's bytes: what is not UTF-8 is written as
  // the replacement character, never refused.
  return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

bool writeOutputJson(const std::string& path, std::string& error, const std::string& shown) {
  // Messages name the file by `shown` if the caller gives one; the file opened is always `path`.
  const std::string& name = shown.empty() ? path : shown;
  // Opening empties an existing file before the JSON text is built.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "Cannot write the JSON output file " + name + ".";
    return false;
  }
  out << outputJson();
  // Closing forces out what is still buffered, so the second test also catches writes that fail
  // only then, and they get a message of their own.
  out.close();
  if (!out) {
    error = "Writing the JSON output file " + name + " failed.";
    return false;
  }
  return true;
}

}  // namespace minihost
