// Reading a stored model's records back into a LoadedDoc (see readrecords.h).
#include "tarvelix/store/xml/readrecords.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "host/missing.h"
#include "host/program.h"
#include "host/treekeys.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/distkind.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/storedsets.h"
#include "tarvelix/store/xml/parser.h"

namespace {

// Makes numbers fit for a message: 3 is shown as "3", and missing values and NaN as words. Fifteen
// digits keep 0.1 from showing rounding noise.
std::string seqText(double v) {
  if (ismissing(v)) return "missing";
  if (std::isnan(v)) return "NaN";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// A record put together from its rows.
struct Record {
  // The first four are the same in every row of a record; text is the joined content that goes to
  // the XML parser.
  std::string owner, type, subtype, name, text;
  double sequence;  // of its first row
};

// Why a document is refused, as the ERROR line says it.
struct Refusal {
  // Thrown by refuse and caught in modstore_readdoc, which returns the text to its caller.
  std::string why;
};

// why must continue a sentence that begins with the record, such as "its record of Type Weight at
// Sequence 12 has no element X". Since this throws, the code after a call may rely on the test
// having passed.
[[noreturn]] void refuse(const Record& r, const std::string& why) {
  throw Refusal{"its record of Type " + (r.type.empty() ? std::string("(blank)") : r.type) + " at Sequence " +
                seqText(r.sequence) + " " + why};
}

// Both bounds are included, and NaN and infinities fail. Callers test with this before they cast a
// double to an integer type.
bool whole(double v, double lo, double hi) { return std::isfinite(v) && v == std::floor(v) && v >= lo && v <= hi; }

// Joins rows into records by their Continue value: 0 is a record in one row, 1 says that more
// follows, and 2 is the last row. Three rows marked 1, 1, 2 make one record; any other sequence is
// refused rather than repaired.
std::vector<Record> joinRows(const std::vector<DescRow>& rows) {
  std::vector<Record> out;
  bool open = false;
  // Below the lowest Sequence allowed, so that a first row numbered 0 passes the test for rising
  // values.
  double last = -1;
  size_t bytes = 0;
  for (const DescRow& row : rows) {
    Record at{row.owner, row.type, row.subtype, row.name, "", row.sequence};
    // The Sequence must rise strictly, so a repeated row is refused as well. Up to 9.0e15 a double
    // still holds each whole number exactly.
    if (!whole(row.sequence, 0, 9.0e15) || row.sequence <= last)
      refuse(at, "has a Sequence that does not rise (after " + seqText(last) + ")");
    last = row.sequence;
    // A missing value and 0 both mean plain text.
    if (!ismissing(row.encoded) && row.encoded != 0)
      refuse(at, "was written through the host's text transform, which this system does not read");
    if (!(row.cont == 0 || row.cont == 1 || row.cont == 2)) refuse(at, "has a Continue value that is not 0, 1 or 2");
    if (row.value.size() > (size_t)kDescValueBytes) refuse(at, "has a row longer than 1024 bytes");
    std::string v = row.value;
    // Only a row with more to follow is padded, because blanks lost at its end would lie inside
    // the joined text. A row of 1000 bytes gets 24 blanks; the last row stays as it is.
    if (row.cont == 1) v.resize((size_t)kDescValueBytes, ' ');
    if (open) {
      Record& r = out.back();
      if (row.cont == 0) refuse(r, "ends without its last row");
      // Each row of a record must repeat its four identifying fields, or the pieces of two records
      // could be glued together.
      if (row.owner != r.owner || row.type != r.type || row.subtype != r.subtype || row.name != r.name)
        refuse(r, "is continued by a row of another record");
      r.text += v;
      // A 1 keeps the record open; at this point the only other value left is 2, which closes it.
      open = row.cont == 1;
    } else {
      if (row.cont == 2) refuse(at, "is the last row of a record that did not begin");
      at.text = v;
      out.push_back(std::move(at));
      open = row.cont == 1;
    }
    bytes += v.size();
    // Tested after each row, so joining stops soon after the limit is passed.
    if (out.back().text.size() > kLoadMaxRecordBytes) refuse(out.back(), "is longer than 16 MiB");
  }
  // The rows ran out while a record still expected another one.
  if (open) refuse(out.back(), "ends without its last row");
  (void)bytes;
  return out;
}

// Typed reading of one record's list, refusing wrong kinds.
struct Reader {
  // Both members are borrowed: the list lies in the parser's pool and is gone after the next
  // modml_parserreset, so a Reader must not outlive the record it reads.
  const Record& rec;
  MlList* list;
  // Returns a copy of the text. An absent element and one without text are treated alike: "" if
  // optional, a refusal if required.
  std::string text(const char* name, bool required, size_t maxLen) const {
    const char* t = nullptr;
    const int st = modml_gettext(list, name, &t, nullptr);
    // A wrong kind is refused even for an optional element, which is why some callers read an
    // element and drop the result.
    if (st == kMlWrongKind) refuse(rec, std::string("has an element ") + name + " that is not a text");
    if (st != kMlGot || !t) {
      if (required) refuse(rec, std::string("has no element ") + name);
      return "";
    }
    // The parser was made for plain strings, not counted ones, so the length is found by the
    // terminating NUL.
    const size_t n = std::strlen(t);
    if (n > maxLen)
      refuse(rec, std::string("has an element ") + name + " of " + std::to_string(n) + " characters, more than " +
                      std::to_string(maxLen));
    return std::string(t, n);
  }
  // A number; missing values are kept. present: whether the element was there.
  double number(const char* name, double dflt, bool* present = nullptr) const {
    MlNode* n = modml_find(list, name);
    const uint32_t k = int0get(n);
    // The flag lets a caller tell an element that holds a missing value from one that is not
    // there.
    if (present) *present = k != kMlEmpty;
    if (k == kMlEmpty) return dflt;
    if (k != kMlNumber) refuse(rec, std::string("has an element ") + name + " that is not a number");
    return n->value.num;
  }
  // Reads through number and then tests the range. The default itself is not tested, so it may lie
  // outside: CdfDistribution has the default -1 with a range that starts at 0.
  int32_t integer(const char* name, int32_t dflt, double lo, double hi) const {
    bool present = false;
    const double v = number(name, dflt, &present);
    if (!present) return dflt;
    if (!whole(v, lo, hi))
      refuse(rec, std::string("has an element ") + name + " of " + seqText(v) + ", not a whole number from " +
                      seqText(lo) + " to " + seqText(hi));
    // The cast relies on the test above, so a caller must pass bounds that fit an int32_t.
    return (int32_t)v;
  }
  // Null means the list is absent; an element of that name with another kind refuses the record.
  MlList* sub(const char* name) const {
    MlNode* n = modml_find(list, name);
    const uint32_t k = int0get(n);
    if (k == kMlEmpty) return nullptr;
    if (k != kMlList) refuse(rec, std::string("has an element ") + name + " that is not a list");
    return n->value.list;
  }
};

// With path set, a dotted name such as H.Y may pass; otherwise it must be a single host name.
bool nameOk(const std::string& s, bool path) { return path ? isHostNamePath(s, 32) : isHostName(s, 32); }

// A name list: VarNames joined by commas and NumVars, which must agree.
std::vector<std::string> nameList(const Record& rec, MlList* l, const char* what, bool path, bool operands = false) {
  // Reads the count first, then splits VarNames at the commas and compares. With operands set the
  // pieces are not tested as names, since the sides of a bound need not be names.
  const Reader r{rec, l};
  const int32_t n = r.integer("NumVars", 0, 0, kLoadMaxNames);
  // The limit allows 32 characters and a comma for each name. VarNames may be absent only when the
  // count is 0.
  const std::string joined = r.text("VarNames", n > 0, (size_t)kLoadMaxNames * 33);
  std::vector<std::string> names;
  if (n == 0) {
    if (!joined.empty()) refuse(rec, std::string("lists names in ") + what + " but says it holds none");
    return names;
  }
  size_t from = 0;
  // Splits at every comma, so a trailing one yields an empty last name: "A," with NumVars 1 gives
  // two pieces and is refused.
  for (;;) {
    const size_t comma = joined.find(',', from);
    names.push_back(joined.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
    // One name too many is enough to refuse the list, so the rest is not split. With NumVars 2,
    // "A,B,C,D" stops after C, and the message can only say "more".
    if ((int64_t)names.size() > n) break;
  }
  if ((int64_t)names.size() != n)
    refuse(rec, std::string("says ") + what + " holds " + std::to_string(n) + " names and lists " +
                    (names.size() > (size_t)n ? "more" : std::to_string(names.size())));
  for (const std::string& s : names)
    if (!operands && !nameOk(s, path)) refuse(rec, std::string("lists '") + s + "' in " + what + ", which is not a name");
  return names;
}

// Every number below a list, so that a number of the wrong kind anywhere
// in the options is refused even where the load does not read it.
void checkOptionKinds(const Record& rec, MlList* l, int depth) {
  // The options list itself has depth 0, so a list at depth 9 is refused, which also bounds the
  // recursion.
  if (depth > 8) refuse(rec, "nests its options too deeply");
  for (int32_t i = 0; i < modml_count(l); ++i) {
    MlNode* c = modml_child(l, i);
    if (int0get(c) == kMlList) checkOptionKinds(rec, c->value.list, depth + 1);
  }
}

// The FitOptions record: the elements of the stored-option table
// (fitoptions.tbl), each of its kind; a value out of its range refuses the
// model.
const char* const kVarDefs[] = {"DF", "N", "WDF", "WEIGHT", "WGT"};

// Most options come from a table that names the list, the element and the kind of value. The
// modstore_fit functions judge each value and store it in f; a non-empty string from them is the
// reason to refuse.
void readFitOptions(const Record& rec, MlList* top, LoadedFitOptions* f) {
  const Reader r{rec, top};
  // Set before anything is read, so an options record without any known option still counts as
  // present.
  f->present = true;
  // -1 stands for an element that is not there.
  f->principalComps = r.integer("PrincipleComps", -1, -1, 100000);
  f->useSMatrix = r.number("UseSMatrix", 0) != 0;
  for (const StoredFitOption& o : modstore_fitoptions()) {
    if (o.kind == 't') continue;  // VARDEF=, below
    MlList* l = r.sub(o.xmlList);
    if (!l) continue;
    const Reader lr{rec, l};
    const std::string key = o.key();
    if (o.kind == 'c') {
      const std::string t = lr.text(o.xmlName, false, 1);
      // An absent letter arrives as "", which modstore_fitletter passes over, so the option stays
      // unset.
      if (std::string why = modstore_fitletter(key, t, f); !why.empty()) refuse(rec, "has " + why);
      continue;
    }
    bool present = false;
    const double v = lr.number(o.xmlName, kMissing, &present);
    // Only an element that is there is judged; a missing value in it is passed over by
    // modstore_fitnumber.
    if (!present) continue;
    if (std::string why = modstore_fitnumber(key, o.xmlName, v, f); !why.empty()) refuse(rec, "has an element " + why);
  }
  if (MlList* e = r.sub("EstimationOptions"))
    if (std::string why = modstore_fitvardef(Reader{rec, e}.text("VarDef", false, kLoadMaxVarDef), f); !why.empty())
      refuse(rec, "has " + why);
  // The CHOW= and PCHOW= break points, each list in turn.
  const struct {
    // Pairs each list's name with the function that tests and stores one of its points, so both
    // lists go through the same loop.
    const char* list;
    std::string (*take)(double point, LoadedFitOptions* f);
  } breaks[] = {{"ChowPoints", modstore_fitchowpoint}, {"PChowPoints", modstore_fitpchowpoint}};
  for (const auto& b : breaks)
    if (MlList* p = r.sub("PrintOptions"))
      if (MlList* c = Reader{rec, p}.sub(b.list)) {
        // Refused before the loop, so an overlong list costs no work.
        if (modml_count(c) > 100000) refuse(rec, "lists more than 100000 break points");
        for (int32_t i = 0; i < modml_count(c); ++i) {
          MlNode* n = modml_child(c, i);
          if (int0get(n) != kMlNumber) refuse(rec, "has a break point that is not an observation number");
          if (std::string why = b.take(n->value.num, f); !why.empty()) refuse(rec, "has " + why);
        }
      }
  // These reasons already begin with a verb ("names the data set ..."), so no "has" goes in front
  // of them.
  if (MlList* d = r.sub("DataOptions"))
    for (const StoredDataSet& s : kStoredDataSets)
      if (MlList* ds = Reader{rec, d}.sub(s.xmlName))
        if (std::string why = modstore_fitdataset(s.xmlName, Reader{rec, ds}.text("Fullname", false, 255), f); !why.empty())
          refuse(rec, why);
}

// The operands of a list of an error model: names and finite numbers.
std::vector<LoadedOperand> operands(const Record& rec, MlList* l, const char* what) {
  std::vector<LoadedOperand> out;
  // An absent list simply means no operands.
  if (!l) return out;
  if (modml_count(l) > 10000) refuse(rec, std::string("lists more than 10000 ") + what);
  for (int32_t i = 0; i < modml_count(l); ++i) {
    MlNode* n = modml_child(l, i);
    const uint32_t k = int0get(n);
    LoadedOperand o;
    if (k == kMlNumber) {
      if (!std::isfinite(n->value.num)) refuse(rec, std::string("holds a number in ") + what + " that is not finite");
      // A number leaves name empty, and that is how modstore_checkerrormodel later tells a number
      // from a name.
      o.value = n->value.num;
    } else if (k == kMlString && n->value.str) {
      o.name = n->value.str;
      // A name of the program: a variable, or a dotted one (an
      // equation's variance H.Y, as the statement takes it).
      if (!isHostNamePath(o.name, 32)) refuse(rec, "names '" + o.name + "' in " + what + ", which is not a name");
    } else {
      refuse(rec, std::string("holds an element in ") + what + " that is neither a name nor a number");
    }
    out.push_back(std::move(o));
  }
  return out;
}

// The statement's own form of an error model (the operands as written).
void readErrorModel(const Record& rec, MlList* top, LoadedErrorModel* em) {
  // Completes an error model whose distribution, equations and parameters the caller has already
  // filled in. The closing check looks at all of them, so this must be the last step.
  const Reader r{rec, top};
  em->operands = operands(rec, r.sub("Operands"), "Operands");
  // -1 stands for no CDF distribution.
  em->cdfDistribution = r.integer("CdfDistribution", -1, 0, distkind_storedmax(true));
  em->cdfOperands = operands(rec, r.sub("CdfOperands"), "CdfOperands");
  em->tails = r.integer("Tails", 0, 0, 1000);
  bool present = false;
  em->tailDf = r.number("DegreesFreedom", 0, &present);
  // Tail degrees of freedom that are there but not finite count as 0 instead of failing the check
  // at the end.
  if (present && !std::isfinite(em->tailDf)) em->tailDf = 0;
  em->percent = r.number("Percent", 10, &present);
  em->discrete = r.number("Discrete", 0) != 0;
  em->symmetricTails = r.number("SymmetricTails", 0) != 0;
  em->lambda = operands(rec, r.sub("LambdaOperands"), "LambdaOperands");
  // This applies the rules across fields, such as the number of operands against the number of
  // equations.
  if (std::string why = modstore_checkerrormodel(*em); !why.empty()) refuse(rec, why);
}
// The list subtypes that are kept in the document; a VariableList record of another subtype is
// accepted and dropped.
const char* const kListTypes[] = {"Endogenous", "Equations", "Exogenous", "FitEqs",     "IdVars",
                                  "Instrument", "OutVars",   "Parameters", "Residuals", "Control"};

// The model program: its kind and label, declarations and source text.
bool readProgramRecord(const Record& rec, MlList* top, LoadedDoc* d) {
  // Returns false when the Type is not one of its own, so that readRecord tries the next group.
  const Reader r{rec, top};
  const std::string& t = rec.type;
  if (t == "Program") {
    // Required, because modstore_readdoc takes an empty kind as the sign that there was no program
    // record.
    d->kind = r.text("Kind", true, 16);
    if (d->kind != "Model" && d->kind != "Spec") refuse(rec, "is of the kind '" + d->kind + "', not Model or Spec");
    d->label = r.text("Label", false, 256);
  } else if (t == "ProgramDecl") {
    // The order of the declarations is kept, since modstore_programtext writes their statements in
    // that order.
    for (int32_t i = 0; i < modml_count(top); ++i) {
      MlNode* c = modml_child(top, i);
      if (int0get(c) != kMlList) refuse(rec, "holds a declaration that is not a list");
      const Reader dr{rec, c->value.list};
      LoadedDecl decl;
      const std::string k = dr.text("Kind", true, 1);
      // The length is tested first, so that k[0] is the whole text and not just the start of a
      // longer one.
      if (k.size() != 1 || std::strchr("expcivdl", k[0]) == nullptr)
        refuse(rec, "holds a declaration of the unknown kind '" + k + "'");
      decl.kind = k[0];
      decl.name = dr.text("Name", true, 32);
      if (!isHostName(decl.name, 32)) refuse(rec, "declares '" + decl.name + "', which is not a name");
      bool present = false;
      decl.value = dr.number("Value", kMissing, &present);
      // A stored missing value counts as no value, so no number follows the name in the rebuilt
      // statement.
      decl.hasValue = present && !ismissing(decl.value);
      decl.label = dr.text("Label", false, 256);
      d->decls.push_back(std::move(decl));
    }
  } else if (t == "ProgramSource") {
    const std::string text = r.text("Text", true, kLoadMaxRecordBytes);
    // The other sections are the compiled form of the RESTRICT, TEST and
    // ESTIMATE statements, which come back from their own records.
    if (rec.subtype == "Model") d->source += text;
    else if (rec.subtype != "Test" && rec.subtype != "Restrict" && rec.subtype != "Estimate")
      d->otherSections.push_back(rec.subtype);
  } else {
    return false;
  }
  return true;
}

// What the fit read and how: variables with their estimates, the lists,
// the degrees of freedom, WEIGHT, RANGE, the interval and the FIT options.
bool readShapeRecord(const Record& rec, MlList* top, LoadedDoc* d) {
  // Handles the records that describe what was fitted. Tests that need several records are left to
  // modstore_checkeqdf and modstore_checkdoc, which run once all records are in.
  const Reader r{rec, top};
  const std::string& t = rec.type;
  if (t == "Variable") {
    LoadedParm p;
    p.name = r.text("Name", true, 32);
    if (!isHostName(p.name, 32)) refuse(rec, "names the variable '" + p.name + "', which is not a name");
    // The writer keeps a numeric variable: Kind v, Type n.
    if (const std::string k = r.text("Kind", false, 8); !k.empty() && k != "v")
      refuse(rec, "is of the unknown Kind '" + k + "'");
    if (const std::string ty = r.text("Type", false, 8); !ty.empty() && ty != "n")
      refuse(rec, "is of the unknown Type '" + ty + "'");
    // Kept so that modstore_checkdoc, which no longer has the record, can still say where a bad
    // value came from.
    p.where = "its record of Type Variable at Sequence " + seqText(rec.sequence);
    if (MlList* e = r.sub("Estimate")) {
      const Reader er{rec, e};
      p.hasEstimate = true;
      // Each statistic may be absent and is then missing; the loop below refuses only values that
      // are neither missing nor finite.
      p.value = er.number("Value", kMissing);
      p.std = er.number("Std", kMissing);
      p.t = er.number("T", kMissing);
      p.prob = er.number("Prob", kMissing);
      for (const auto& [what, v] : {std::pair<const char*, double>{"Value", p.value}, {"Std", p.std}, {"T", p.t}, {"Prob", p.prob}})
        if (!ismissing(v) && !std::isfinite(v)) refuse(rec, std::string("has an estimate ") + what + " that is not a finite number");
      if (!ismissing(p.std) && p.std < 0) refuse(rec, "has a negative Std (" + seqText(p.std) + ")");
      p.n = er.integer("N", 0, -2147483647.0, 2147483647.0);
      // This and the next line drop their results: they are there to refuse an element of the
      // wrong kind or a text that is too long.
      er.text("Type", false, 8);
      er.number("Date", kMissing);
    }
    // A variable of another subtype goes through the same tests but is not kept.
    if (rec.subtype == "Parameter") d->parms.push_back(std::move(p));
  } else if (t == "ModelHeader") {
    r.text("Type", false, 16);
    const std::string label = r.text("Label", false, 256);
    // An empty label here leaves the one from the Program record in place.
    if (!label.empty()) d->label = label;
    d->maxLag = r.integer("MaxLag", 0, 0, 1000000);
  } else if (t == "VariableList" && rec.subtype == "EqInstruments") {
    // An equation's own instrument list, named by its equation.
    if (!isHostNamePath(rec.name, 32)) refuse(rec, "names the equation '" + rec.name.substr(0, 40) + "', which is not a name");
    // Each equation may have only one instrument list, because the lists are looked up by the
    // equation's name.
    for (const auto& e : d->eqInstruments)
      if (e.first == rec.name) refuse(rec, "repeats the instrument list of the equation " + rec.name);
    d->eqInstruments.emplace_back(rec.name, nameList(rec, top, "EqInstruments", true));
  } else if (t == "VariableList") {
    // The record's subtype picks the list. A second record of the same subtype is refused, so a
    // lookup by subtype has one answer.
    for (const char* lt : kListTypes)
      if (rec.subtype == lt) {
        for (LoadedList& l : d->lists)
          if (l.subtype == lt) refuse(rec, std::string("repeats the list ") + lt);
        d->lists.push_back({lt, nameList(rec, top, lt, true),
                            "its record of Type VariableList at Sequence " + seqText(rec.sequence)});
      }
  } else if (t == "NumberList" && rec.subtype == "EqDegreesFreedom") {
    for (int32_t i = 0; i < modml_count(top); ++i) {
      MlNode* c = modml_child(top, i);
      if (int0get(c) != kMlNumber) refuse(rec, "holds a degrees-of-freedom value that is not a number");
      // Only the kind is tested here. The number of values is compared later, as the list of
      // equations may come in another record.
      d->eqDf.push_back(c->value.num);
    }
    // Kept for the message if the count turns out wrong.
    d->eqDfSequence = rec.sequence;
  } else if (t == "Weight" || t == "Range") {
    // An empty name is allowed and means that the model has no such variable.
    const std::string var = r.text("VarName", false, 32);
    if (!var.empty() && !isHostName(var, 32)) refuse(rec, "names '" + var + "', which is not a name");
    (t == "Weight" ? d->weightVar : d->rangeVar) = var;
  } else if (t == "Interval") {
    d->interval = r.text("Name", false, 32);
    // The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7F can
    // be.
    for (char c : d->interval)
      if (!(std::isalnum((unsigned char)c) || c == '.' || c == '_'))
        refuse(rec, "holds an interval name that is not one ('" + d->interval + "')");
  } else if (t == "FitOptions") {
    checkOptionKinds(rec, top, 0);
    // These two counts decide whether modstore_readdoc needs the companion data set, and exactly
    // how many values it must find there.
    d->smatData = r.integer("SMatData", 0, 0, kLoadMaxMatrix);
    d->covbData = r.integer("CovBData", 0, 0, kLoadMaxMatrix);
    // -1 means that the count is not there; only a count above 0 starts the test of the residual
    // rows.
    d->nobs = r.integer("NObs", -1, -1, 2147483647.0);
    d->finalMethod = r.text("FinalEstType", false, 32);
    d->convergeStatus = r.integer("ConvergeStatus", 0, 0, 5);
    // Called only for its refusal: an element with one of these names must be a list, whether or
    // not an option in it is read.
    for (const char* sub : {"MinOptions", "PrintOptions", "DataOptions", "InstOptions", "EstimationOptions"}) r.sub(sub);
    readFitOptions(rec, top, &d->fitOptions);
  } else {
    return false;
  }
  return true;
}

// The statements kept with the model: RESTRICT, TEST, ESTIMATE, BOUNDS
// and ERRORMODEL.
bool readStatementRecord(const Record& rec, MlList* top, LoadedDoc* d) {
  // Collects the statements as text, in the order in which they were given, so that they can be
  // written out and read again.
  const Reader r{rec, top};
  const std::string& t = rec.type;
  if (t == "Restrictions") {
    // One Expression per RESTRICT statement, the newest first.
    for (int32_t i = 0; i < modml_count(top); ++i) {
      MlNode* c = modml_child(top, i);
      if (int0get(c) != kMlString || !c->value.str) refuse(rec, "holds an element that is not a text");
      if (modstore_commentmarker(c->value.str)) refuse(rec, "holds a comment marker (\"/*\" or \"*/\") in an Expression");
      auto& r = d->statements.restricts;
      // Inserting at the front turns the stored order around: the elements C, B, A end up as A, B,
      // C.
      r.insert(r.begin(), c->value.str);
    }
  } else if (t == "Test" || t == "Estimate") {
    LoadedStatements::Hypothesis h;
    h.text = r.text("Expression", true, 65536);
    h.label = r.text("Label", false, 256);
    // The statement text is made of these pieces: a comment marker would
    // let the lexer skip from one piece into another.
    for (const auto& [what, v] : {std::pair<const char*, const std::string*>{"Expression", &h.text}, {"Label", &h.label}})
      if (modstore_commentmarker(*v)) refuse(rec, std::string("holds a comment marker (\"/*\" or \"*/\") in its ") + what);
    if (t == "Test") {
      // The mere presence of the list is the answer; its content is not read.
      h.wald = r.sub("Wald") != nullptr;
      h.lr = r.sub("LR") != nullptr;
      h.lm = r.sub("LM") != nullptr;
      d->statements.tests.push_back(std::move(h));
    } else {
      h.statement = r.integer("Statement", 0, 0, 2147483647);
      // One flag serves the whole document: it is set as soon as any ESTIMATE record has one of
      // these options at a value other than 0.
      for (const char* option : {"CovB", "CorrB", "OutCov"})
        if (r.integer(option, 0, 0, 255) != 0) d->estimateOptions = true;
      d->statements.estimates.push_back(std::move(h));
    }
  } else if (t == "Bounds") {
    // One record per BOUNDS statement, the newest first.
    LoadedStatements::Bounds b;
    // Pairs each element with the vector it fills; a list that is absent leaves its vector empty.
    const std::pair<const char*, std::vector<std::string>*> parts[] = {
        {"EqBounds1", &b.lower}, {"EqBounds2", &b.upper}, {"StartBounds1", &b.strictLower},
        {"StartBounds2", &b.strictUpper}};
    for (const auto& [name, into] : parts)
      if (MlList* l = r.sub(name)) *into = nameList(rec, l, name, false, true);
    if (MlList* l = r.sub("Bounds")) b.operands = nameList(rec, l, "Bounds", false, true);
    r.text("Label", false, 8);
    r.text("Expression", false, 65536);
    // The sides belong together by position, so a lower list of 2 names against an upper list of 3
    // has no meaning.
    if (b.lower.size() != b.upper.size() || b.strictLower.size() != b.strictUpper.size())
      refuse(rec, "relates sides of different lengths");
    // Put at the front for the same reason as the restrictions: the stored order is newest first.
    d->statements.bounds.insert(d->statements.bounds.begin(), std::move(b));
  } else if (t == "Moment") {
    // A MOMENT statement as its text; what does not read as one refuses
    // the model (its moment equations could not be generated again).
    const std::string text = r.text("Expression", true, 65536);
    // The parsed form is only the test; what the document keeps is the text.
    MomentStatement m;
    if (std::string why; !modgen_momentparse(text, &m, &why)) refuse(rec, "holds a MOMENT statement that is not one: " + why);
    d->moments.push_back(text);
  } else if (t == "ErrorModel") {
    LoadedErrorModel em;
    em.distribution = r.integer("Distribution", 0, 0, 1000);
    em.distName = r.text("DistName", false, kLoadMaxDistName);
    if (MlList* l = r.sub("Equations")) em.equations = nameList(rec, l, "Equations", true);
    if (MlList* l = r.sub("Parameters")) em.parameters = nameList(rec, l, "Parameters", false);
    // Last, because it ends with the check of the whole error model and so needs the fields set
    // above.
    readErrorModel(rec, top, &em);
    d->errorModels.push_back(std::move(em));
  } else {
    return false;
  }
  return true;
}

// One record into the document, by its Type; a Type the reader does not
// know is passed over.
void readRecord(const Record& rec, MlList* top, LoadedDoc* d) {
  // Each group returns true for a Type of its own, so a record is handled at most once. The result
  // of the last call is dropped, which is how an unknown Type is passed over.
  if (readProgramRecord(rec, top, d)) return;
  if (readShapeRecord(rec, top, d)) return;
  readStatementRecord(rec, top, d);
}

}  // namespace

// Tests an error model by itself and returns a reason that continues "its record ...", or "". It
// repeats ranges the reader has already tested, so it also holds for a model that was filled in
// some other way.
std::string modstore_checkerrormodel(const LoadedErrorModel& em) {
  if (em.equations.empty()) return "names no equation";
  const DistKindDef* dist = distkind_find(em.distribution);
  // The code must be known and also be one that may be stored as a distribution; the CDF code
  // below has its own such test.
  if (!dist || !dist->storedAsDistribution()) return "has the distribution code " + std::to_string(em.distribution);
  if (em.distName.size() > 14) return "has a distribution name longer than 14 characters";
  if (const DistKindDef* cdf = distkind_find(em.cdfDistribution);
      em.cdfDistribution != -1 && (!cdf || !cdf->storedAsCdf()))
    return "has the CDF distribution code " + std::to_string(em.cdfDistribution);
  // -1 means there is no CDF distribution, and then operands for it would belong to nothing.
  if (em.cdfDistribution < 0 && !em.cdfOperands.empty()) return "has CDF operands without their distribution";
  if (em.tails < 0 || em.tails > 1000) return "has the tail kind " + std::to_string(em.tails);
  if (!std::isfinite(em.tailDf)) return "has tail degrees of freedom that are not finite";
  if (!std::isfinite(em.percent) || em.percent < 0 || em.percent > 100)
    return "has a tail percent that is not from 0 to 100";
  for (const std::string& e : em.equations)
    if (!isHostNamePath(e, 32)) return "names the equation '" + e.substr(0, 40) + "', which is not a name";
  // The three operand lists obey the same rules: an operand without a name is a number and must be
  // finite, one with a name must have a valid name.
  for (const auto* ops : {&em.operands, &em.cdfOperands, &em.lambda}) {
    if (ops->size() > 10000) return "lists more than 10000 operands";
    for (const LoadedOperand& o : *ops) {
      if (o.name.empty() && !std::isfinite(o.value)) return "holds an operand that is not finite";
      if (!o.name.empty() && !isHostNamePath(o.name, 32))
        return "names the operand '" + o.name.substr(0, 40) + "', which is not a name";
    }
  }
  // What the statement itself would have refused.
  const size_t n = em.equations.size(), p = em.operands.size();
  const DistOperands ops = dist->operands;
  // At least one operand for each equation; more are allowed.
  if (ops == DistOperands::PerTerm && p < n)
    return "gives " + std::to_string(p) + " operands for " + std::to_string(n) + " equations";
  // Exactly one per equation and one for the degrees of freedom: 2 equations take 3 operands.
  if (ops == DistOperands::PerTermAndDf && p != n + 1)
    return "gives " + std::to_string(p) + " operands to a t distribution of " + std::to_string(n) + " equations";
  if (ops == DistOperands::Likelihood && p < 1) return "gives no likelihood operand";
  // A law the host draws (one record for the statement) is of one
  // equation, whether a word of the statement names it or only a stored
  // model holds its code (DISCRETE).
  if (dist->hostBound() && n >= 2) return "gives a distribution of one equation to several";
  // operands[0] exists here, because a likelihood without operands has already been turned away
  // above.
  if (ops == DistOperands::Likelihood && em.operands[0].name.empty())
    return "gives a likelihood operand that is not a name";
  return "";
}

// Tests what only the assembled document can show: names that clash between records, estimates,
// and the two matrices. Returns the first reason found, or "".
std::string modstore_checkdoc(const LoadedDoc& doc) {
  // A list without a recorded origin is named by its subtype.
  auto where = [](const LoadedList& l) { return l.where.empty() ? "its list " + l.subtype : l.where; };
  std::set<std::string> endogenous;
  // Endogenous variables come from the stored list and from declarations of kind e; either one is
  // enough to forbid a parameter of that name.
  if (const LoadedList* e = doc.list("Endogenous")) endogenous.insert(e->names.begin(), e->names.end());
  for (const LoadedDecl& d : doc.decls)
    if (d.kind == 'e') endogenous.insert(d.name);
  std::set<std::string> parms;
  for (const LoadedParm& p : doc.parms) {
    const std::string at = p.where.empty() ? "its parameter " + p.name : p.where;
    // insert reports false when the name is already in the set, which is the sign of a repeat.
    if (!parms.insert(p.name).second) return at + " repeats the parameter " + p.name;
    if (endogenous.count(p.name)) return at + " names the endogenous variable " + p.name + " as a parameter";
    for (double v : {p.value, p.std})
      if (!ismissing(v) && !std::isfinite(v)) return at + " holds an estimate of " + p.name + " that is not a finite number";
    if (!ismissing(p.std) && p.std < 0) return at + " holds a negative standard error of " + p.name;
  }
  // Lists of what the model defines hold each name once (an instrument
  // list may name a variable twice, as the statement took it).
  for (const LoadedList& l : doc.lists) {
    if (l.subtype != "Endogenous" && l.subtype != "Equations" && l.subtype != "Parameters" && l.subtype != "FitEqs" &&
        l.subtype != "Residuals")
      continue;
    std::set<std::string> seen;
    for (const std::string& n : l.names)
      if (!seen.insert(n).second) return where(l) + " lists " + n + " twice in " + l.subtype;
  }
  for (double v : doc.eqDf)
    if (!ismissing(v) && !std::isfinite(v)) return "its degrees of freedom hold a value that is not a finite number";
  // Packed lower triangles: the diagonal of row i is at i(i+3)/2.
  const std::pair<const char*, const std::vector<double>*> matrices[] = {{"S matrix", &doc.s},
                                                                          {"parameter covariance", &doc.covb}};
  for (const auto& [what, m] : matrices) {
    // Missing values are allowed in both matrices; the position in the message counts from 0.
    for (size_t k = 0; k < m->size(); ++k)
      if (!ismissing((*m)[k]) && !std::isfinite((*m)[k]))
        return std::string("its ") + what + " holds a value (at " + std::to_string(k) + ") that is not a finite number";
    // The diagonal places are 0, 2, 5, 9 and so on, so a matrix of 6 values has its variances at
    // 0, 2 and 5. The message counts rows from 1.
    for (size_t i = 0; i * (i + 3) / 2 < m->size(); ++i)
      if (const double v = (*m)[i * (i + 3) / 2]; !ismissing(v) && v < 0)
        return std::string("its ") + what + " holds the negative variance " + seqText(v) + " on its diagonal (row " +
               std::to_string(i + 1) + ")";
  }
  return "";
}

// Kept apart from modstore_checkdoc so that the caller can put the NumberList record in front of
// the reason. An empty result means the counts agree or there is nothing to compare.
std::string modstore_checkeqdf(const LoadedDoc& doc) {
  if (doc.eqDf.empty()) return "";
  // One value per fitted equation; a model stored before its equations
  // were listed has one per endogenous variable.
  const LoadedList* eqs = doc.list("Equations");
  const char* what = "equations";
  if (!eqs || eqs->names.empty()) {
    eqs = doc.list("Endogenous");
    what = "endogenous variables";
  }
  // With neither list stored there is no count to hold against the values, so they are accepted.
  if (!eqs || eqs->names.size() == doc.eqDf.size()) return "";
  return "holds " + std::to_string(doc.eqDf.size()) + " degrees of freedom for " + std::to_string(eqs->names.size()) +
         " " + what;
}

// Spreads the companion rows of one type over a vector by their index. In-range indexes without
// repeats, n of them, prove that each place was filled, in whatever order the rows come.
std::string modstore_readmdata(const std::vector<CompanionRow>& rows, const std::string& type, int64_t n,
                               std::vector<double>* out) {
  // A negative n is taken as 0, which keeps the size valid.
  out->assign((size_t)std::max<int64_t>(n, 0), kMissing);
  std::vector<uint8_t> seen(out->size(), 0);
  int64_t distinct = 0;
  for (const CompanionRow& c : rows) {
    // The companion data set mixes several types of row; the others are left to their own tests.
    if (c.type != type) continue;
    if (ismissing(c.index) || std::isnan(c.index)) return "its companion row " + type + " has a missing _Index_";
    // The index counts from 0, so for 3 values it may be 0, 1 or 2.
    if (!whole(c.index, 0, (double)n - 1))
      return "its companion row " + type + " with _Index_ " + seqText(c.index) + " lies outside 0 to " +
             std::to_string(n - 1);
    const size_t i = (size_t)c.index;
    // Without this a repeated index could stand in for an absent one and the count below would
    // still agree.
    if (seen[i]) return "its companion rows " + type + " hold _Index_ " + seqText(c.index) + " twice";
    seen[i] = 1;
    (*out)[i] = c.value;
    ++distinct;
  }
  // A row whose value is missing still counts as present; only an absent row is reported. Indexes
  // 0 and 2 for n = 3 give "2 of the 3".
  if (distinct != n)
    return "its companion data set holds " + std::to_string(distinct) + " of the " + std::to_string(n) + " " + type +
           " values";
  return "";
}

// Reads the whole model: rows become records, each record is parsed and put into out, and then
// come the tests across records. Returns "" on success, else the reason, and out may then be
// partly filled. Only the test for required record types depends on description.
std::string modstore_readdoc(const std::vector<DescRow>& rows, const std::vector<CompanionRow>* companion,
                             LoadedDoc* out, bool description) {
  *out = LoadedDoc{};
  // 0 asks for plain strings, which is what Reader::text and the other readers expect. The deleter
  // frees the parser on each way out, a thrown Refusal included.
  std::unique_ptr<MlParser, void (*)(MlParser*)> parser(modml_parsernew2(0), modml_parserfree);
  if (!parser) return "the document reader could not be made";
  try {
    if (rows.empty()) return "the data set holds no rows of the model";
    const std::vector<Record> recs = joinRows(rows);
    std::set<std::string> seen;
    for (const Record& rec : recs) {
      // A parser takes one text between resets. The reset also frees the tree of the record
      // before, so out must own copies of all it keeps.
      modml_parserreset(parser.get());
      MlList* root = modml_parse(rec.text.data(), (int64_t)rec.text.size(), nullptr, parser.get());
      if (!root) refuse(rec, "cannot be read: " + modml_parseerror(parser.get()));
      // A record is one list element and nothing beside it; its content is what the readers get as
      // top.
      if (modml_count(root) != 1 || int0get(modml_child(root, 0)) != kMlList)
        refuse(rec, "does not hold exactly one list");
      readRecord(rec, modml_child(root, 0)->value.list, out);
      // Types that no reader knows are noted as well; the set serves only the test for required
      // records.
      seen.insert(rec.type);
    }
    // Frees the last tree before the matrices are read.
    modml_parserreset(parser.get());
    if (out->kind.empty()) return "the model has no program record";
    // The records every store writes (the Restrictions record, possibly
    // empty, comes after the lists and the fit's records): a description
    // cut short lacks them.
    std::vector<const char*> required{"ModelHeader", "Restrictions"};
    // Only a fitted model has fit options; a Spec is complete without them.
    if (out->kind == "Model") required.push_back("FitOptions");
    std::string missing;
    for (const char* t : required)
      if (!seen.count(t)) missing += std::string(missing.empty() ? "" : ", ") + t;
    if (description && !missing.empty()) return "the model is damaged: its description has no record of Type " + missing;
    // Runs after the loop because the lists it counts against may come later than the values.
    if (std::string why = modstore_checkeqdf(*out); !why.empty())
      return "its record of Type NumberList at Sequence " + seqText(out->eqDfSequence) + " " + why;
    // A count of 0 means that no covariance was stored, and then no companion is needed.
    if (out->covbData > 0) {
      if (!companion) return "the model's covariance values have no companion data set";
      if (std::string why = modstore_readmdata(*companion, "COVB", out->covbData, &out->covb); !why.empty()) return why;
    }
    if (out->smatData > 0) {
      if (!companion) return "the model's S matrix has no companion data set";
      if (std::string why = modstore_readmdata(*companion, "COVS", out->smatData, &out->s); !why.empty()) return why;
    }
    if (companion && out->nobs > 0) {
      // The residuals by observation: one row per equation for each
      // observation from 0 on, and at least as many observations with a
      // residual as the fit used. A companion cut short has fewer.
      std::map<double, std::set<std::string>> byObs;
      std::set<std::string> eqs;
      std::set<double> withValue;
      // The variables residuals are kept for: the Residuals list, else the
      // equations, else the endogenous variables.
      std::set<std::string> resNames;
      // The first of the three lists that holds names wins; the others are not added to it. With
      // none of them, a row may name any variable.
      for (const char* l : {"Residuals", "Equations", "Endogenous"})
        if (const LoadedList* names = out->list(l); names && !names->names.empty()) {
          resNames.insert(names->names.begin(), names->names.end());
          break;
        }
      for (const CompanionRow& c : *companion)
        if (c.type == "RESID") {
          // Only RESID rows are judged in this loop.
          if (ismissing(c.index) || std::isnan(c.index)) return "its companion row RESID has a missing _Index_";
          if (!whole(c.index, 0, 2147483646.0)) return "its companion row RESID with _Index_ " + seqText(c.index) + " is not an observation number";
          // A forged row is named before the coverage it spoils.
          if (!isHostNamePath(c.varId, 32))
            return "its companion row RESID names a variable that is not a host name (" + c.varId.substr(0, 40) + ")";
          if (!resNames.empty() && !resNames.count(c.varId))
            return "its companion row RESID names " + c.varId + ", which is none of the model's residual variables";
          // A second row for the same variable and observation would make its residual ambiguous.
          if (!byObs[c.index].insert(c.varId).second)
            return "the RESID value of " + c.varId + " for observation " + seqText(c.index) + " is stored twice in its companion data set";
          eqs.insert(c.varId);
          // An observation counts as used by the fit when at least one of its residuals is not
          // missing.
          if (!ismissing(c.value)) withValue.insert(c.index);
        }
      out->residObs = (int64_t)byObs.size();
      // Without a single RESID row nothing is compared, whatever the number of observations.
      if (!byObs.empty()) {
        // The keys are distinct whole numbers from 0 on, so the highest plus 1 equals their count
        // only if none is absent: 0, 1, 3 gives 4 against 3.
        const bool gap = byObs.rbegin()->first + 1 != (double)byObs.size();
        bool partial = false;
        // Each set of names is part of eqs, so an equal size means the same variables.
        for (const auto& [obs, names] : byObs) partial |= names.size() != eqs.size();
        if (gap || partial || (int64_t)withValue.size() < out->nobs)
          return "the model is damaged: its companion data set holds residuals of " + std::to_string(withValue.size()) +
                 " observations" + (gap || partial ? ", some of them not for every equation," : "") + " for the " +
                 std::to_string(out->nobs) + " observations its header counts";
      }
    }
    // Last, because it also goes through the matrices filled in above.
    if (std::string why = modstore_checkdoc(*out); !why.empty()) return "the model is damaged: " + why;
  } catch (const Refusal& r) {
    return r.why;
  }
  return "";
}

// Rebuilds a program text from the declarations followed by the stored source. programReadsBack
// feeds it to the host to compare it with the program that ran.
std::string modstore_programtext(const LoadedDoc& doc) {
  std::string t;
  for (const LoadedDecl& d : doc.decls) {
    const char* stmt = d.kind == 'e'   ? "endogenous"
                       : d.kind == 'x' ? "exogenous"
                       : d.kind == 'p' ? "parms"
                       : d.kind == 'c' ? "control"
                       : d.kind == 'v' ? "var"
                       : d.kind == 'd' ? "id"
                                       : nullptr;
    // Kinds i and l are accepted by the reader but have no statement here.
    if (!stmt) continue;
    t += stmt;
    t += ' ';
    t += d.name;
    // Only parameters and control variables carry a start value, as in "parms B 0.5;".
    if (d.hasValue && (d.kind == 'p' || d.kind == 'c')) {
      char b[40];
      // Seventeen digits are enough to read back as the same double, even if 0.1 then shows as
      // 0.10000000000000001.
      std::snprintf(b, sizeof b, " %.17g", d.value);
      t += b;
    }
    t += ";\n";
  }
  return t + doc.source;
}

// Judges one numeric option and stores it by its key. An unknown key, a text option or a missing
// value gives "" and stores nothing, so the option counts as not given.
std::string modstore_fitnumber(const std::string& key, const std::string& shown, double v, LoadedFitOptions* f,
                               double storedOffset) {
  const StoredFitOption* o = modstore_fitoption(key);
  if (!o || o->isText() || ismissing(v)) return "";
  // Said as stored: the catalog form keeps some values shifted.
  const std::string value = shown + " of " + seqText(v + storedOffset);
  if (!std::isfinite(v)) return value + ", which is not a finite number";
  // A flag is kept as membership in a set: any value other than 0 adds the key, and 0 leaves the
  // set as it was.
  if (o->kind == 'f') {
    if (v != 0) f->flags.insert(key);
    return "";
  }
  if (o->kind == 'i' && v != std::floor(v)) return value + ", which is not a whole number";
  // For kind o the value -1 means not given. It passes even when it lies outside the range, and it
  // is stored as -1.
  const bool notGiven = o->kind == 'o' && v == -1;
  if (!notGiven && !(v >= o->lo && v <= o->hi))
    return value + ", outside its range from " + seqText(o->lo + storedOffset) + " to " + seqText(o->hi + storedOffset) +
           (o->kind == 'o' ? " (or " + seqText(-1 + storedOffset) + ", not given)" : "");
  f->numbers[key] = v;
  return "";
}

std::string modstore_fitletter(const std::string& key, const std::string& letter, LoadedFitOptions* f) {
  const StoredFitOption* o = modstore_fitoption(key);
  if (!o || o->kind != 'c' || letter.empty()) return "";
  // Exactly one letter from the option's own set, with case respected; the message shows at most 8
  // characters of what was found.
  if (letter.size() != 1 || !std::strchr(o->letters, letter[0]))
    return "the " + key + " letter '" + letter.substr(0, 8) + "', which is none of " + o->letters;
  f->texts[key] = letter;
  return "";
}

std::string modstore_fitvardef(const std::string& vardef, LoadedFitOptions* f) {
  if (vardef.empty()) return "";
  for (const char* k : kVarDefs)
    if (vardef == k) {
      // Stored under a fixed key among the letter options.
      f->texts["EstimationOptions.VarDef"] = vardef;
      return "";
    }
  return "the VarDef '" + vardef.substr(0, 8) + "', which is none of DF, N, WDF, WEIGHT and WGT";
}

// The fraction is dropped before the test, so 12.7 is taken as 12 and 0.5 is refused as 0. The
// upper bound is the largest int32_t, which the cast below needs.
std::string modstore_fitchowpoint(double point, LoadedFitOptions* f) {
  if (!std::isfinite(point) || !whole(std::trunc(point), 1, 2147483647.0))
    return "a break point that is not an observation number";
  // The cap counts the points already held, so it also applies when the points come from several
  // calls.
  if (f->chowPoints.size() >= 100000) return "more than 100000 break points";
  f->chowPoints.push_back((int32_t)std::trunc(point));
  return "";
}

// Follows the same rules as modstore_fitchowpoint but fills a list of its own, with its own cap.
std::string modstore_fitpchowpoint(double point, LoadedFitOptions* f) {
  if (!std::isfinite(point) || !whole(std::trunc(point), 1, 2147483647.0))
    return "a break point that is not an observation number";
  if (f->pchowPoints.size() >= 100000) return "more than 100000 break points";
  f->pchowPoints.push_back((int32_t)std::trunc(point));
  return "";
}

std::string modstore_fitdataset(const std::string& option, const std::string& name, LoadedFitOptions* f) {
  if (name.empty()) return "";
  bool known = false;
  for (const StoredDataSet& s : kStoredDataSets) known |= option == s.xmlName;
  // An option that is not in the table is passed over without a reason, and nothing is stored for
  // it.
  if (!known) return "";
  if (!isHostNamePath(name, 32))
    return "names the data set '" + name.substr(0, 40) + "' for " + option + ", which is not a name";
  f->dataSets[option] = name;
  return "";
}

namespace {

// The run that a load check compares with, set by StoreCheckScope for the current thread. While it
// is null, modstore_loadcheckdoc does not compare programs.
thread_local RunContext* g_checkRun = nullptr;

// The host's accounts of trees (qzProgramTreeKeys), one per line; the
// host's status (-1 the text does not read, -2 it cannot tell) or 0.
int64_t treeKeys(ProgramHandle* prog, int kind, const void* what, const std::string& text,
                 std::vector<std::string>* out) {
  // The first call has no buffer and only asks for the length; the second fills a string of that
  // size.
  const int64_t n = qzProgramTreeKeys(prog, kind, what, text.data(), (int64_t)text.size(), nullptr, 0);
  if (n < 0) return n;
  std::string all((size_t)n, '\0');
  if (n > 0) qzProgramTreeKeys(prog, kind, what, text.data(), (int64_t)text.size(), all.data(), n);
  size_t from = 0;
  // Also takes a last line that has no newline at its end.
  while (from < all.size()) {
    const size_t nl = all.find('\n', from);
    const size_t to = nl == std::string::npos ? all.size() : nl;
    out->push_back(all.substr(from, to - from));
    from = to + 1;
  }
  return 0;
}

// The n-th statement (from 1) of a program text, shortened for a message.
std::string nthStatement(const std::string& source, size_t n) {
  // Steps over n - 1 statements and takes what starts there: for "a;\nb;\n" and n = 2 the position
  // moves to 3 and the result is "b;".
  size_t at = 0, k = 0;
  // Statements of the stored source are one a line at their start.
  while (at < source.size() && ++k < n) {
    const size_t nl = source.find(";\n", at);
    if (nl == std::string::npos) return "";
    at = nl + 2;
  }
  const size_t end = source.find(";\n", at);
  // At most 60 characters, with the semicolon kept if it falls within them.
  std::string s = source.substr(at, std::min<size_t>(60, end == std::string::npos ? std::string::npos : end + 1 - at));
  for (char& c : s)
    if ((unsigned char)c < 0x20) c = ' ';
  return s;
}

// Why the staged program does not read back as the step's program, or "".
std::string programReadsBack(ProgramHandle* prog, const LoadedDoc& doc) {
  std::vector<std::string> ran, stored;
  // If the host cannot account for the program that ran, there is nothing to compare with, and
  // that is no reason to refuse.
  if (treeKeys(prog, 2, nullptr, "", &ran) != 0) return "";
  const int64_t st = treeKeys(prog, 0, nullptr, modstore_programtext(doc), &stored);
  // -2 means that the host cannot tell, which is not held against the model; a text that does not
  // read is.
  if (st == -2) return "";
  if (st != 0) return "its stored program does not read back";
  // Runs to the longer of the two, so a statement too many or too few is found as well. The order
  // counts here, unlike in statementsReadBack.
  for (size_t i = 0; i < std::max(ran.size(), stored.size()); ++i)
    if (i >= ran.size() || i >= stored.size() || ran[i] != stored[i])
      return "its stored program reads back as another program (statement " + std::to_string(i + 1) +
             (i < stored.size() ? ", stored as '" + nthStatement(doc.source, i + 1) + "')" : " is missing)");
  return "";
}

// Why the staged statements do not read back as the step's RESTRICT,
// TEST and ESTIMATE terms, or "". Compared kind by kind (a store keeps
// each kind in its own records), in both forms and for a specification as
// for a fitted model.
std::string statementsReadBack(RunContext* run, const LoadedDoc& doc, const std::string& text) {
  ProgramHandle* prog = run->program;
  std::map<std::string, std::vector<std::string>> ran, stored;
  std::vector<std::string> got;
  const int64_t st = treeKeys(prog, 1, nullptr, text, &got);
  if (st == -2) return "";
  if (st != 0) return "its stored statements do not read back";
  // The word before the first blank is the kind, so a key that begins with "TEST " goes to the
  // group TEST.
  for (const std::string& k : got) stored[k.substr(0, k.find(' '))].push_back(k);
  // Adds the keys of one term that ran, with its word in front so that they have the same form as
  // the stored ones. False means the host gave no account, and the whole comparison is then given
  // up.
  auto add = [&](const char* word, int kind, const void* what) {
    std::vector<std::string> keys;
    if (treeKeys(prog, kind, what, "", &keys) != 0) return false;
    for (const std::string& k : keys) ran[word].push_back(std::string(word) + " " + k);
    return true;
  };
  const ProcState* ps = run->ps;
  // Without the step's state there are no terms that ran, so nothing is compared.
  if (!ps) return "";
  // A restriction without code has no tree to account for and is left out.
  for (auto* r = static_cast<const RestrictStmtRecord*>(ps->restricts.head); r; r = r->next)
    if (r->code && !add("RESTRICT", 4, r->code)) return "";
  for (auto* h = static_cast<const HypStmtRecord*>(ps->tests.head); h; h = h->next)
    for (int32_t i = 0; i < h->results.count; ++i)
      if (!add("TEST", 3, h->results.items[i])) return "";
  for (auto* h = static_cast<const HypStmtRecord*>(ps->estimates.head); h; h = h->next)
    for (int32_t i = 0; i < h->results.count; ++i)
      if (!add("ESTIMATE", 3, h->results.items[i])) return "";
  (void)doc;
  for (const char* word : {"RESTRICT", "TEST", "ESTIMATE"}) {
    std::vector<std::string>& a = ran[word];
    std::vector<std::string>& b = stored[word];
    // Sorting makes the order within a kind irrelevant, but the number of equal terms still
    // counts.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b)
      return std::string("its stored ") + word + " statements read back as other statements (" +
             std::to_string(b.size()) + " terms read, " + std::to_string(a.size()) + " run)";
  }
  return "";
}

}  // namespace

// Remembers the run that was set before and puts it back at the end, so scopes may nest; they must
// end in the reverse order of their start.
StoreCheckScope::StoreCheckScope(RunContext* run) : before_(g_checkRun) { g_checkRun = run; }
StoreCheckScope::~StoreCheckScope() { g_checkRun = before_; }

// Checks a document against the step that is being stored. Statements that cannot be written as
// text refuse it even without a run; the comparison with the host's trees needs one.
std::string modstore_loadcheckdoc(const LoadedDoc& doc, bool statements) {
  std::string why;
  const std::string text = modstore_statementtext(doc.statements, &why);
  if (!why.empty()) return why;
  RunContext* run = g_checkRun;
  // Without a StoreCheckScope, or with a run that has no program, the check ends here and the
  // document passes.
  if (!run || !run->program) return "";
  if (std::string w = programReadsBack(run->program, doc); !w.empty()) return w;
  // The program has already been compared at this point; statements only decides whether the
  // RESTRICT, TEST and ESTIMATE terms follow.
  return statements ? statementsReadBack(run, doc, text) : "";
}

// Puts rows through the same reader that a load uses and then compares the result with the current
// run, so what could not be loaded again is found while that run is still at hand.
std::string modstore_loadcheck(const std::vector<DescRow>& rows, const std::vector<CompanionRow>* companion) {
  LoadedDoc doc;
  if (std::string why = modstore_readdoc(rows, companion, &doc); !why.empty()) return why;
  return modstore_loadcheckdoc(doc);
}
