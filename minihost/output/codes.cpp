// Collected from every caller of the output service in the procedure; the
// meanings are those this host gives them.
#include "minihost/output/codes.h"

#include <iterator>

#include "host/output.h"

namespace minihost {

namespace {

// Two constant tables give each message id and attribute code a short key and a plain meaning, and
// three small functions expose them to the rest of the host. A lookup passes its table and code to
// one shared search, which returns a pointer to the matching entry or null. The message table can
// also be walked whole, through a pointer and a count. Nothing here changes after start-up, so
// lookups need no set order of calls, and the returned entries stay valid for the whole run. To
// support another message, add a row: lookup and count both pick it up.
const OutputCode kMessages[] = {
    {kMsgCloseGroup, "close-group", "close a group through its own close operation"},
    {kMsgCreate, "create", "create an output object under the receiver: manager, data table template, factoid, data tree"},
    {kMsgAddFact, "add-fact", "add one labelled cell to a factoid"},
    {kMsgGetAttr, "get-attribute", "query an attribute of an object; the answer comes back in the second attribute"},
    {kMsgEndTemplate, "end-template", "end the column definitions of a table template or set up a data tree"},
    {kMsgClose, "close", "close an object (table, factoid, tree, data object)"},
    {kMsgOpenGroup, "open-group", "open an output group under the manager"},
    {kMsgDynamic, "dynamic", "set a dynamic variable of a template"},
    {kMsgDataMember, "data-member", "name the data set behind a data object"},
    {kMsgDataReady, "data-ready", "the data object's rows are complete"},
    {kMsgAddRow, "add-row", "add one row read from the columns' storage cells (trees: text and level)"},
    {kMsgDefColumn, "define-column", "define one column of a table template"},
    {kMsgColumnFormat, "column-format", "set the format of a column (or describe the ID column of a data object)"},
    {kMsgNote, "note", "a note in the output"},
    {kMsgMatrix, "matrix", "create a labelled matrix or vector object"},
    {kMsgPublish, "publish", "publish a template or object under a path; returns the published object"},
    {kMsgDeliver, "deliver", "deliver a published object to its parent, or close a group"},
    {kMsgSeries, "series", "a series of tables follows"},
    {kMsgEndOutput, "end-output", "the output of a task ends"},
    {kMsgSection, "section", "open a section with a title, or close sections back to a level"},
    {kMsgOpenNotes, "open-notes", "open a named note object"},
    {kMsgCloseNotes, "close-notes", "close the named note object"},
    {kMsgDataView, "data-view", "create a data view over data references"},
    {kMsgGraph, "graph", "request a graph from a template"},
};

// Attribute codes have a table of their own because they are looked up separately from message
// ids: the same number could stand in both without a clash. Keep each code to one row here, since
// the search stops at the first match and a later duplicate would never be found. The keys are
// written by hand, not derived from the constants (kOaRowPart has the key "close-template"), so
// renaming a constant leaves its key alone, while editing a key changes what readers of the JSON
// output see.
const OutputCode kAttributes[] = {
    {kOaUncoded, "object", "object slot: receives or carries an object"},
    {kOaColumnType, "column-type", "column type: 3 integer, 4 long integer, 5 number, 6 text"},
    {kOaLayout, "layout", "matrix storage (\"sc\": symmetric, packed lower triangle by rows) or a view's where clause"},
    {kOaName, "name", "object or column name"},
    {kOaSystem, "system", "output system name (\"wyr\")"},
    {kOaNewObject, "new-object", "receives the created object"},
    {kOaObjectKind, "object-kind", "kind of object to create: data, factoid, datatree, manager"},
    {kOaParentLevel, "parent-level", "placement under the parent (-1: the current one)"},
    {kOaHeading, "heading", "heading of a factoid or matrix"},
    {kOaDecimals, "decimals", "decimals of a number column ('Y': best form)"},
    {kOaWidth, "width", "column, cell or text width"},
    {kOaFootnoteStyle, "footnote-style", "style letter of the note or footnote before it"},
    {kOaCellWidth, "cell-width", "field width of matrix and vector cells"},
    {kOaShowLabels, "show-labels", "show labels (0 hides the row labels of a vector, 1 shows the column labels)"},
    {kOaCell, "cell", "storage cell a column reads at each row"},
    {kOaValue, "value", "value of a cell, fact or dynamic variable"},
    {kOaGroupType, "group-type", "type of an output group"},
    {kOaTextLength, "text-length", "text length of a column (negative: at most that many characters)"},
    {kOaCloseRows, "close-rows", "close with the rows complete"},
    {kOaLabel, "label", "label or title"},
    {kOaRowPart, "close-template", "close the template with its rows"},
    {kOaView, "view", "data view a graph draws"},
    {kOaDescription, "description", "description of a graph"},
    {kOaDynamicName, "dynamic-name", "name of a dynamic variable"},
    {kOaLibrary, "library", "library of a data object's data set"},
    {kOaMember, "member", "member name of a data object's data set"},
    {kOaNewView, "new-view", "receives the created data view"},
    {kOaTreeWidth, "tree-width", "text width of a data tree"},
    {kOaQuiet, "quiet", "the table is built quietly (no listing of its own)"},
    {kOaColumnSet, "column-set", "column set of a table"},
    {kOaPath, "path", "publication path or role of an object or column"},
    {kOaFormat, "format", "format name of a column or cell"},
    {kOaColumnNumber, "column-number", "1-based column number"},
    {kOaVariable, "variable", "variable name of a data object's column"},
    {kOaShowValues, "show-values", "show the values"},
    {kOaLayoutLetter, "layout-letter", "layout of a factoid ('l': label and value in lines)"},
    {kOaMatrixKind, "matrix-kind", "kind of a matrix (2: square with the same labels on rows and columns)"},
    {kOaRangeFormat, "range-format", "format of a RANGE variable's value"},
    {kOaFactColumn, "fact-column", "column of a fact"},
    {kOaFootnote, "footnote", "footnote text"},
    {kOaData, "data", "matrix or vector data (doubles)"},
    {kOaRows, "rows", "number of rows"},
    {kOaColumns, "columns", "number of columns"},
    {kOaTitle, "title", "title of a matrix"},
    {kOaRowHeader, "row-header", "no header over the row labels"},
    {kOaColumnHeader, "column-header", "no header over the column labels"},
    {kOaColumnLabels, "column-labels", "column labels as host strings"},
    {kOaColumnLabelTexts, "column-label-texts", "column labels made from C texts"},
    {kOaRowLabels, "row-labels", "row labels as host strings"},
    {kOaRowLabelTexts, "row-label-texts", "row labels made from C texts"},
    {kOaGroupFlag, "group-flag", "group flag of an output group"},
    {kOaGroupKind, "group-kind", "kind of an output group"},
    {kOaLevel, "level", "section level; in a data tree row, the row's level"},
    {kOaCloseLevel, "close-level", "close sections back to this level"},
    {kOaText, "text", "text of a note or section title"},
    {kOaDataReference, "data-reference", "data reference of a published object or view"},
    {kOaAnchor, "anchor", "anchor of a factoid"},
    {kOaSectionFlag, "section-flag", "section flag set by the procedure"},
    {kOaHidden, "hidden", "publish without a listing of its own"},
    {kOaGraphData, "graph-data", "data references a graph draws"},
};

// Taking the array by reference keeps its length in the type, so N is deduced for each table and
// no size or end marker has to be maintained. A plain pointer would not match this parameter. The
// search is linear, so rows may stand in any order.
template <size_t N>
const OutputCode* find(const OutputCode (&t)[N], uint32_t code) {
  // The loop variable has to be a reference: the address returned is then that of the table's own
  // entry. With a copy, the caller would get a pointer to a local that is gone once the function
  // returns.
  for (const OutputCode& c : t)
    if (c.code == code) return &c;
  // Reached only after every row has been compared, so null means the code is absent from this
  // table, though it may still be in the other one.
  return nullptr;
}

}  // namespace

// Callers must test for null before reading the name or meaning. The entry belongs to the table
// and must not be freed.
const OutputCode* outputMessage(uint32_t id) { return find(kMessages, id); }
// A 16-bit code, such as the one held in OutAttr, widens to the 32-bit parameter without changing
// its value, so it can be passed as it is.
const OutputCode* outputAttribute(uint32_t code) { return find(kAttributes, code); }
// The count is written without a check, so the caller must pass a valid pointer. It is taken from
// the array itself: the 24 rows above give 24, with valid indices 0 to 23.
const OutputCode* outputMessages(int* count) {
  *count = (int)std::size(kMessages);
  // The array decays to a pointer to its first row and loses its length, which is why the count is
  // handed back separately. No terminating row follows the last one, so a loop must stop at the
  // count.
  return kMessages;
}

}  // namespace minihost
