// The table of the fit options a stored model keeps (fitoptions.tbl): the
// XML form's writer and reader, the catalog form's writer and reader,
// CONVERT and the load all walk its rows, so that an option is spelled
// once and both forms keep the same options.
#pragma once
#include <cstddef>
#include <span>
#include <string>

struct RunContext;
class XmlFragment;
struct LoadedFitOptions;

struct StoredFitOption {
  const char* statement;  // the option as the statement writes it
  const char* xmlList;    // list of the XML FitOptions record
  const char* xmlName;    // element of that list
  const char* catList;    // sub-list of the catalog "Estimates" list ("" the list itself)
  const char* catItem;    // item of that sub-list
  const char* catAlias;   // another item name a reader takes ("" none)
  char kind;              // 'f' flag, 'n' number lo..hi, 'o' the same or -1 (not given), 'i' whole number lo..hi,
                          // 'c' letter, 't' text
  double lo, hi;
  const char* letters;    // the letters of a 'c' option
  double catOffset;       // the catalog form keeps the XML value plus this
  const char* sample;     // the option at a value other than its default
  // The run's value (XML form) of a flag or number, and its setting as
  // the step's default (set is null where another row sets it); null
  // for 'c' and 't'.
  double (*get)(const RunContext* run);
  void (*set)(RunContext* run, double v);
  // The same for letters and texts; null for the others.
  std::string (*getText)(const RunContext* run);
  void (*setText)(RunContext* run, const std::string& v);

  // "List.Element": the key of LoadedFitOptions.
  std::string key() const { return std::string(xmlList) + "." + xmlName; }
  bool isText() const { return kind == 'c' || kind == 't'; }
};

// Every row, in the table's order.
std::span<const StoredFitOption> modstore_fitoptions();

// The row of that "List.Element" key, or null.
const StoredFitOption* modstore_fitoption(const std::string& key);

// The XML elements of the rows of one list of the FitOptions record, from
// the run's options: flags when set, numbers when finite, letters and
// texts when not empty.
void modstore_xmlfitoptions(XmlFragment& x, const RunContext* run, const char* xmlList);

// The same from options read back from a stored model (CONVERT writes the
// options of a catalog-form model so).
void modstore_xmlfitoptionsfrom(XmlFragment& x, const LoadedFitOptions& f, const char* xmlList);
