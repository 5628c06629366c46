// The dependency output: a folder with one dependency map per request of
// the run (a data table and its graph) and the listing of the blocks with
// their equations and variables, through the output manager.
#include "tarvelix/structure/depout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/msgstring.h"
#include "host/output.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/depa.h"
#include "tarvelix/structure/depmap.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// The long size takes the longest member text of depmap.cpp, 32767 characters, plus its
// terminator.
constexpr size_t kText = 256, kLongText = 32768;

// Reports a negative return code and passes it on. Callers that cannot continue without the result
// test it; the others go on to the next message.
int32_t checked(int32_t rc) {
  if (rc < 0) qzMsgPutRc((uint32_t)rc);
  return rc;
}

HostString* str(const std::string& s) { return qzStringFromC(s.c_str(), s.size()); }

std::string msgText(int number, std::initializer_list<MsgArg> args = {}) {
  return qzMsgString(kDomain, number, args, kText);
}

// The entry at index 2 is sent as null and read back after the call as the new object, so its
// position is fixed. The label stands last so that a count of 5 leaves it out when label is 0.
// Returns null after a failed call.
void* create(void* manager, const char* name, int label) {
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name)),
                 ObjAttr::Str(kOaLabel, label ? qzStringFromMsg(kDomain, label) : qzStringFromC(""))};
  if (checked(objsend(manager, nullptr, kMsgCreate, label ? 6 : 5, a)) < 0) return nullptr;
  return a[2].value.p;
}

// The column is tied to the caller's buffer, which must stay allocated and in place until the last
// row has been added.
void longColumn(void* t, const char* name, int label, char* cell) {
  ObjAttr a[] = {ObjAttr::Str(kOaName, qzStringFromC(name)), ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, label)),
                 ObjAttr::Cell(kOaCell, cell), ObjAttr::Int(kOaTextLength, -32767), ObjAttr::Int(kOaColumnType, 6)};
  checked(objsend(t, nullptr, kMsgDefColumn, 5, a));
}

void dynamicVar(void* t, const char* name, const std::string& value) {
  ObjAttr a[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC(name)), ObjAttr::Str(kOaValue, str(value))};
  checked(objsend(t, nullptr, kMsgDynamic, 2, a));
}

// Cuts a value that is too long and always terminates it: a label of 300 characters leaves 255 in
// a kText cell.
void put(char* cell, size_t cap, const std::string& v) { std::snprintf(cell, cap, "%s", v.c_str()); }

// The table is closed before its handle is delivered. A null handle, as left when publishing
// filled in nothing, skips the delivery.
void finish(void* manager, void* table, void* handle) {
  checked(objsend(table, nullptr, kMsgClose, 0, nullptr));
  if (handle) {
    ObjAttr a[] = {ObjAttr::Obj(kOaUncoded, handle)};
    checked(objsend(manager, nullptr, kMsgDeliver, 1, a));
  }
}

}  // namespace

// A value of 2 turns full borders on for any size and 0 lets the size decide: 49 cells get them,
// 50 do not. Other values turn them off.
bool moddepa_cellborders(int32_t printValue, size_t cells) { return printValue == 2 || (printValue == 0 && cells < 50); }

// Null comes back when there is no output manager, nothing to show, or the group could not be
// opened. moddepa_close accepts that null, so the caller need not test it. Failures of the section
// and series messages are reported but do not stop the output.
void* moddepa_folder(RunContext* run, bool listing, bool maps) {
  void* manager = run->ps->outputManager;
  if (!manager || !(listing || maps)) return nullptr;
  ObjAttr a[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("DependencyAnalysis")),
                 ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kDependencyAnalysis))};
  if (checked(objsend(manager, nullptr, kMsgOpenGroup, 3, a)) < 0) return nullptr;
  ObjAttr s[] = {ObjAttr::Int(kOaUncoded, 0), ObjAttr::Int(kOaLevel, 2), ObjAttr::Int(kOaParentLevel, -1),
                 ObjAttr::Str(kOaText, qzStringFromMsg(kDomain, msg235::kDependencyAnalysis))};
  checked(objsend(manager, nullptr, kMsgSection, 4, s));
  checked(objsend(manager, nullptr, kMsgSeries, 0, nullptr));
  return a[0].value.p;
}

void moddepa_close(void* folder) {
  if (folder) checked(objsend(folder, nullptr, kMsgCloseGroup, 0, nullptr));
}

// Writes three kinds of rows into one table: axis rows with names only, one row per occurring code
// with the value only, and one full row per cell. The graph is then requested on the data of that
// table.
void moddepa_mapout(RunContext* run, const DepMapData& m, int32_t printValue) {
  void* manager = run->ps->outputManager;
  if (!manager) return;
  void* t = create(manager, "BlockDependencies", 0);
  if (!t) return;
  // Equation-level maps carry no tips. The tip columns are then not defined and the tip lists,
  // being empty, must not be indexed.
  const bool rowTips = !m.rowTips.empty(), colTips = !m.colTips.empty();
  // The columns are defined on these buffers and the row message carries no values of its own, so
  // a row consists of what the buffers hold at that moment. They must not be resized after the
  // definitions.
  std::vector<char> eq(kText), var(kText), value(kText), eqTip(kLongText), varTip(kLongText);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kEquationColumnLabel), "Equation", "c", eq.data());
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kDependencyVariableColumnLabel), "Variable", "c", var.data());
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kValue), "Value", "c", value.data());
  if (rowTips) longColumn(t, "eqtips", 836, eqTip.data());
  if (colTips) longColumn(t, "vartips", 837, varTip.data());
  dynamicVar(t, "CellBorder", moddepa_cellborders(printValue, m.cells.size()) ? "all" : "standard");
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t), ObjAttr::Str(kOaPath, qzStringFromC("base.template.table")),
                   ObjAttr::Int13(kOaHidden, 1), ObjAttr::Obj(kOaDataReference, nullptr)};
  const bool debugP = run->ps->print.debugParse != 0;
  // With debugParse set, the data reference takes the place of the hidden attribute and four
  // entries are sent instead of five. The reference is therefore read back from index 3 or 4 to
  // match.
  if (debugP) pub[3] = ObjAttr::Obj(kOaDataReference, nullptr);
  checked(objsend(manager, nullptr, kMsgPublish, debugP ? 4 : 5, pub));
  void* dataRef = pub[debugP ? 3 : 4].value.p;
  auto emit = [&] { checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr)); };
  // Axis rows: the names in axis order; a list that runs out keeps its last name.
  std::vector<std::string> rowAt(m.rowNames.size()), colAt(m.colNames.size());
  // Turns positions into a list by position: names A, B with positions 1, 0 become B, A. This
  // relies on the positions being a permutation of 0 to n - 1, which identity and ranks deliver.
  for (size_t k = 0; k < m.rowNames.size(); ++k) rowAt[(size_t)m.rowPos[k]] = m.rowNames[k];
  for (size_t k = 0; k < m.colNames.size(); ++k) colAt[(size_t)m.colPos[k]] = m.colNames[k];
  value[0] = eqTip[0] = varTip[0] = 0;
  // Runs to the longer of the two axes. Names without any incidence get their place here, as no
  // cell row mentions them.
  for (size_t r = 0; r < std::max(rowAt.size(), colAt.size()); ++r) {
    if (r < rowAt.size()) put(eq.data(), kText, rowAt[r]);
    if (r < colAt.size()) put(var.data(), kText, colAt[r]);
    emit();
  }
  // Clears the names left by the last axis row, which would otherwise be repeated in the rows that
  // carry only a value.
  eq[0] = var[0] = 0;
  // The order of the codes is fixed here and does not depend on the order of the cells; codes that
  // no cell has are left out.
  for (int32_t label : {833, 832, 834, 835}) {
    if (std::none_of(m.cells.begin(), m.cells.end(), [&](const DepTriple& c) { return c.label == label; })) continue;
    put(value.data(), kText, msgText(label));
    emit();
  }
  // c.eq and c.var are row and column numbers of the map, not equation and variable numbers, so
  // they index the name and tip lists directly.
  for (const DepTriple& c : m.cells) {
    put(eq.data(), kText, m.rowNames[(size_t)c.eq]);
    put(var.data(), kText, m.colNames[(size_t)c.var]);
    put(value.data(), kText, msgText(c.label));
    if (rowTips) put(eqTip.data(), kLongText, m.rowTips[(size_t)c.eq]);
    if (colTips) put(varTip.data(), kLongText, m.colTips[(size_t)c.var]);
    emit();
  }
  // The table is finished before the graph message refers to its data through dataRef.
  finish(manager, t, pub[0].value.p);
  // Each dynamic name stands directly before its value. The count of 13 in the send below must
  // follow any change to this list.
  ObjAttr g[] = {ObjAttr::Str(kOaName, qzStringFromC("BlockDependencyPlot")),
                 ObjAttr::Str(kOaLabel, str(m.title)),
                 ObjAttr::Str(kOaDynamicName, qzStringFromC("Title")), ObjAttr::Str(kOaValue, str(m.title)),
                 ObjAttr::Str(kOaDynamicName, qzStringFromC("SubTitle")), ObjAttr::Str(kOaValue, str(m.subtitle)),
                 ObjAttr::Str(kOaDynamicName, qzStringFromC("xlabel")), ObjAttr::Str(kOaValue, qzStringFromMsg(kDomain, m.xLabel)),
                 ObjAttr::Str(kOaDynamicName, qzStringFromC("ylabel")), ObjAttr::Str(kOaValue, qzStringFromMsg(kDomain, m.yLabel)),
                 ObjAttr::Str(kOaPath, qzStringFromC("kym.model.Graphics.DependencyMap")),
                 ObjAttr::Str(kOaDescription, qzStringFromMsg(kDomain, m.graphLabel)), ObjAttr::Obj(kOaGraphData, dataRef)};
  checked(objsend(manager, nullptr, kMsgGraph, 13, g));
}

// Writes one table row per block row, with no graph, so no data reference is asked for when
// publishing.
void moddepa_blocksout(RunContext* run, const std::vector<BlockRow>& rows) {
  void* manager = run->ps->outputManager;
  if (!manager) return;
  void* t = create(manager, "BlockEqsAndVars", 844);
  if (!t) return;
  std::vector<char> eq(kText), var(kText), type(kText), eqs(kLongText), vars(kLongText);
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kEquationColumnLabel), "Equation", "c", eq.data());
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kDependencyVariableColumnLabel), "Variable", "c", var.data());
  wyrdefcol(t, qzStringFromMsg(kDomain, msg235::kValue), "Type", "c", type.data());
  longColumn(t, "EqSymbols", 836, eqs.data());
  longColumn(t, "VarSymbols", 837, vars.data());
  // Depends on the number of rows: three rows give "off", four give "on".
  dynamicVar(t, "blankdups", rows.size() >= 4 ? "on" : "off");
  checked(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t),
                   ObjAttr::Str(kOaPath, qzStringFromC("kym.model.DependencyBlocks"))};
  checked(objsend(manager, nullptr, kMsgPublish, 3, pub));
  // Every pass fills all five cells, so nothing from the previous row remains and no clearing is
  // needed.
  for (const BlockRow& r : rows) {
    put(eq.data(), kText, r.eqLabel);
    put(var.data(), kText, r.varLabel);
    put(type.data(), kText, msgText(r.type));
    put(eqs.data(), kLongText, r.eqText);
    put(vars.data(), kLongText, r.varText);
    checked(objsend(t, nullptr, kMsgAddRow, 0, nullptr));
  }
  finish(manager, t, pub[0].value.p);
}

// Builds labels and summary once and shares them among all requests and the listing. The folder is
// opened before the first table and closed after the last.
void moddepa_output(RunContext* run, const DepOutcome& d) {
  if (!run || !run->ps) return;
  const bool listing = run->sopts && run->sopts->analyzeDep;
  const bool maps = run->ps->depCount > 0 && run->ps->depRequests;
  if (!listing && !maps) return;
  void* folder = moddepa_folder(run, listing, maps);
  const BlockLabels labels = depmap_blocklabels(d, static_cast<const SavedText*>(run->ps->eqGroupTexts),
                                                static_cast<const SavedText*>(run->ps->varGroupTexts));
  const DepSummary summary = depmap_summary(d);
  // The maps flag is tested first, so the request array is not touched when it is null.
  for (int32_t k = 0; maps && k < run->ps->depCount; ++k) {
    const DepAnalysisRequest* req = &run->ps->depRequests[k];
    // Kind 0 asks for the block-level map, any other kind for the equation-level one. The print
    // value 0 leaves the cell borders to the number of cells.
    moddepa_mapout(run, req->kind == 0 ? depmap_blockmap(d, labels, req) : depmap_varmap(d, summary, req), 0);
  }
  if (listing) moddepa_blocksout(run, depmap_blockrows(d, labels));
  moddepa_close(folder);
}
