// The readers of the --json output the end-to-end tests share, on the
// tests' own JSON value.
#include "test/e2e/json_tables.h"

#include <stdexcept>

#include "test/e2e/json_support.h"

namespace e2e {

// Turns the command's JSON text into plain tables, estimates, facts and dynamic values for the
// tests. Each reader that takes the text parses it afresh and gives an empty result when it is not
// JSON or has no objects. table() selects an object by name and Esttype and fills its dynamic
// values through TableReader, and estimates() is built on it. A table that was never filled holds
// no dynamic map, so counting finds nothing and at() throws.
std::size_t DynamicValues::count(const std::string& name) const { return values_ ? values_->count(name) : 0; }

const Json& DynamicValues::at(const std::string& name) const {
  if (!values_) throw std::out_of_range("no dynamic value " + name);
  return values_->at(name);
}

// Fills a table's dynamic values from its output object.
struct TableReader {
  // When a name occurs twice the later value wins, whereas dynamicText() returns the first text it
  // finds.
  static void dynamic(Table& t, const Json& o) {
    auto values = std::make_shared<std::map<std::string, Json>>();
    if (o.contains("dynamic"))
      for (const auto& d : o["dynamic"]) (*values)[d["name"].get<std::string>()] = d["value"];
    t.dynamic.values_ = std::move(values);
  }
};

std::string dynamicText(const Json& o, const std::string& name) {
  if (!o.contains("dynamic")) return "";
  for (const auto& d : o["dynamic"])
    if (d["name"] == name && d["value"].is_string()) return d["value"].get<std::string>();
  return "";
}

// The index counts from 0 among the objects that pass the name and method filters; an empty method
// accepts every Esttype. When nothing matches, found is not set.
Table table(const std::string& json, const std::string& name, const std::string& method, int index) {
  Table t;
  if (json.empty()) return t;
  const auto doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return t;
  for (const auto& o : doc["objects"]) {
    // An object of the right name without rows is passed over and does not use up the index.
    if (o["name"] != name || !o.contains("rows")) continue;
    if (!method.empty() && dynamicText(o, "Esttype") != method) continue;
    // With index 1 the first match is skipped and lowers it to 0, so the second match is taken.
    if (index-- > 0) continue;
    t.found = true;
    t.title = o["title"].get<std::string>();
    if (o.contains("footnotes")) t.footnotes = o["footnotes"].get<std::vector<std::string>>();
    TableReader::dynamic(t, o);
    const auto& cols = o["columns"];
    for (const auto& r : o["rows"]) {
      TableRow row;
      // Cells missing from a short row enter neither map, so at() on them throws.
      for (size_t c = 0; c < cols.size() && c < r.size(); ++c) {
        const std::string cn = cols[c]["name"].get<std::string>();
        const auto& raw = r[c]["raw"];
        // A null or other non-numeric value becomes NAN in num, so the column is still present
        // there.
        if (raw.is_string()) row.text[cn] = raw.get<std::string>();
        else row.num[cn] = raw.is_number() ? raw.get<double>() : NAN;
      }
      t.rows.push_back(row);
    }
    return t;
  }
  return t;
}

// Objects without rows are listed too, so positions here can differ from the index of table().
std::vector<std::string> esttypes(const std::string& json, const std::string& name) {
  std::vector<std::string> v;
  const auto doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"])
    if (o["name"] == name) v.push_back(dynamicText(o, "Esttype"));
  return v;
}

std::map<std::string, Json> facts(const std::string& json, const std::string& name) {
  std::map<std::string, Json> m;
  const auto doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return m;
  for (const auto& o : doc["objects"])
    if (o["name"] == name && o.contains("facts")) {
      for (const auto& f : o["facts"]) m[f["label"].get<std::string>()] = f["raw"];
      // Stops at the first match so that labels of later factoids do not overwrite its facts.
      break;
    }
  return m;
}

// A missing table gives an empty map, but a row that lacks one of the three columns throws.
std::map<std::string, Estimate> estimates(const std::string& json, const std::string& method) {
  std::map<std::string, Estimate> b;
  for (const TableRow& r : table(json, "ParameterEstimates", method).rows)
    b[r.text.at("Parameter")] = {r.num.at("Estimate"), r.num.at("StdErr")};
  return b;
}

// An object with neither rows nor values adds a null, so the length is still the number of objects
// of that name.
Json objectsNamed(const std::string& json, const std::string& name) {
  Json all = Json::array();
  const auto doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return all;
  for (const auto& o : doc["objects"])
    if (o.value("name", "") == name) all.push_back(o.contains("rows") ? o["rows"] : o.value("values", Json()));
  return all;
}

}  // namespace e2e
