// Reading the output objects of a run (the --json form) in the end-to-end tests.
#pragma once
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"

namespace e2e {

// A table's rows as column name -> raw value (NaN for a missing number;
// text cells are kept in `text`).
struct TableRow {
  std::map<std::string, double> num;
  std::map<std::string, std::string> text;
};

struct Table {
  bool found = false;
  std::string title;
  std::vector<std::string> footnotes;
  std::vector<TableRow> rows;
  std::map<std::string, nlohmann::json> dynamic;
};

inline std::string dynamicText(const nlohmann::json& o, const std::string& name) {
  if (!o.contains("dynamic")) return "";
  for (const auto& d : o["dynamic"])
    if (d["name"] == name && d["value"].is_string()) return d["value"].get<std::string>();
  return "";
}

// The `index`-th table named `name` whose Esttype is `method` (any method when empty).
inline Table table(const std::string& json, const std::string& name, const std::string& method = "", int index = 0) {
  Table t;
  if (json.empty()) return t;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return t;
  for (const auto& o : doc["objects"]) {
    if (o["name"] != name || !o.contains("rows")) continue;
    if (!method.empty() && dynamicText(o, "Esttype") != method) continue;
    if (index-- > 0) continue;
    t.found = true;
    t.title = o["title"].get<std::string>();
    if (o.contains("footnotes")) t.footnotes = o["footnotes"].get<std::vector<std::string>>();
    if (o.contains("dynamic"))
      for (const auto& d : o["dynamic"]) t.dynamic[d["name"].get<std::string>()] = d["value"];
    const auto& cols = o["columns"];
    for (const auto& r : o["rows"]) {
      TableRow row;
      for (size_t c = 0; c < cols.size() && c < r.size(); ++c) {
        const std::string cn = cols[c]["name"].get<std::string>();
        const auto& raw = r[c]["raw"];
        if (raw.is_string()) row.text[cn] = raw.get<std::string>();
        else row.num[cn] = raw.is_number() ? raw.get<double>() : NAN;
      }
      t.rows.push_back(row);
    }
    return t;
  }
  return t;
}

// The Esttype of every table named `name`, in the order of the output.
inline std::vector<std::string> esttypes(const std::string& json, const std::string& name) {
  std::vector<std::string> v;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"])
    if (o["name"] == name) v.push_back(dynamicText(o, "Esttype"));
  return v;
}

// The facts of the first factoid named `name`: label -> raw value.
inline std::map<std::string, nlohmann::json> facts(const std::string& json, const std::string& name) {
  std::map<std::string, nlohmann::json> m;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return m;
  for (const auto& o : doc["objects"])
    if (o["name"] == name && o.contains("facts")) {
      for (const auto& f : o["facts"]) m[f["label"].get<std::string>()] = f["raw"];
      break;
    }
  return m;
}

// A parameter's estimate and standard error.
struct Estimate {
  double est = NAN, se = NAN;
};

// The ParameterEstimates table of a method: parameter -> estimate and
// standard error.
inline std::map<std::string, Estimate> estimates(const std::string& json, const std::string& method) {
  std::map<std::string, Estimate> b;
  for (const TableRow& r : table(json, "ParameterEstimates", method).rows)
    b[r.text.at("Parameter")] = {r.num.at("Estimate"), r.num.at("StdErr")};
  return b;
}

// Every object of that name in the output: its rows (tables) or its
// values (matrices), at full precision.
inline nlohmann::json objectsNamed(const std::string& json, const std::string& name) {
  nlohmann::json all = nlohmann::json::array();
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return all;
  for (const auto& o : doc["objects"])
    if (o.value("name", "") == name) all.push_back(o.contains("rows") ? o["rows"] : o.value("values", nlohmann::json()));
  return all;
}

}  // namespace e2e
