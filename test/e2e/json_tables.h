// Reading the output objects of a run (the --json form) in the end-to-end
// tests: the tables, their methods and the parameter estimates, as plain
// values. The JSON library stays in json_value.cpp; a test that reads
// JSON values itself (facts, whole objects, a table's dynamic values)
// includes json_support.h.
#pragma once
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

class Json;  // json_value.h

// A table's rows as column name -> raw value (NaN for a missing number;
// text cells are kept in `text`).
struct TableRow {
  std::map<std::string, double> num;
  std::map<std::string, std::string> text;
};

// A table's dynamic values by name. Comparing a value needs the library
// (json_support.h); counting them does not.
class DynamicValues {
 public:
  std::size_t count(const std::string& name) const;
  const Json& at(const std::string& name) const;  // throws std::out_of_range when absent

 private:
  friend struct TableReader;
  std::shared_ptr<const std::map<std::string, Json>> values_;
};

struct Table {
  bool found = false;
  std::string title;
  std::vector<std::string> footnotes;
  std::vector<TableRow> rows;
  DynamicValues dynamic;
};

// The `index`-th table named `name` whose Esttype is `method` (any method when empty).
Table table(const std::string& json, const std::string& name, const std::string& method = "", int index = 0);

// The Esttype of every table named `name`, in the order of the output.
std::vector<std::string> esttypes(const std::string& json, const std::string& name);

// A parameter's estimate and standard error.
struct Estimate {
  double est = NAN, se = NAN;
};

// The ParameterEstimates table of a method: parameter -> estimate and
// standard error.
std::map<std::string, Estimate> estimates(const std::string& json, const std::string& method);

}  // namespace e2e
