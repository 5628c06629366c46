// Collected from every caller of the output service in the procedure; the
// meanings are those this host gives them.
#include "minihost/output/codes.h"

#include <iterator>

namespace minihost {

namespace {

const OutputCode kMessages[] = {
    {4, "close-group", "close a group through its own close operation"},
    {147, "create", "create an output object under the receiver: manager, data table template, factoid, data tree"},
    {164, "add-fact", "add one labelled cell to a factoid"},
    {175, "get-attribute", "query an attribute of an object; the answer comes back in the second attribute"},
    {298, "end-template", "end the column definitions of a table template or set up a data tree"},
    {299, "close", "close an object (table, factoid, tree, data object)"},
    {300, "open-group", "open an output group under the manager"},
    {316, "dynamic", "set a dynamic variable of a template"},
    {318, "data-member", "name the data set behind a data object"},
    {323, "data-ready", "the data object's rows are complete"},
    {329, "add-row", "add one row read from the columns' storage cells (trees: text and level)"},
    {338, "define-column", "define one column of a table template"},
    {346, "column-format", "set the format of a column (or describe the ID column of a data object)"},
    {358, "note", "a note in the output"},
    {388, "matrix", "create a labelled matrix or vector object"},
    {422, "publish", "publish a template or object under a path; returns the published object"},
    {428, "deliver", "deliver a published object to its parent, or close a group"},
    {435, "series", "a series of tables follows"},
    {438, "end-output", "the output of a task ends"},
    {439, "section", "open a section with a title, or close sections back to a level"},
    {446, "open-notes", "open a named note object"},
    {447, "close-notes", "close the named note object"},
    {708, "data-view", "create a data view over data references"},
    {2826, "graph", "request a graph from a template"},
};

const OutputCode kAttributes[] = {
    {0, "object", "object slot: receives or carries an object"},
    {103, "column-type", "column type: 3 integer, 4 long integer, 5 number, 6 text"},
    {105, "layout", "matrix storage (\"sc\": symmetric, packed lower triangle by rows) or a view's where clause"},
    {138, "name", "object or column name"},
    {143, "system", "output system name (\"wyr\")"},
    {144, "new-object", "receives the created object"},
    {146, "object-kind", "kind of object to create: data, factoid, datatree, manager"},
    {148, "parent-level", "placement under the parent (-1: the current one)"},
    {267, "heading", "heading of a factoid or matrix"},
    {270, "decimals", "decimals of a number column ('Y': best form)"},
    {272, "width", "column, cell or text width"},
    {273, "footnote-style", "style letter of the note or footnote before it"},
    {278, "cell-width", "field width of matrix and vector cells"},
    {280, "show-labels", "show labels (0 hides the row labels of a vector, 1 shows the column labels)"},
    {285, "cell", "storage cell a column reads at each row"},
    {287, "value", "value of a cell, fact or dynamic variable"},
    {288, "group-type", "type of an output group"},
    {289, "text-length", "text length of a column (negative: at most that many characters)"},
    {291, "close-rows", "close with the rows complete"},
    {296, "label", "label or title"},
    {300, "close-template", "close the template with its rows"},
    {307, "view", "data view a graph draws"},
    {310, "description", "description of a graph"},
    {311, "dynamic-name", "name of a dynamic variable"},
    {319, "library", "library of a data object's data set"},
    {320, "member", "member name of a data object's data set"},
    {321, "new-view", "receives the created data view"},
    {327, "tree-width", "text width of a data tree"},
    {332, "quiet", "the table is built quietly (no listing of its own)"},
    {336, "column-set", "column set of a table"},
    {339, "path", "publication path or role of an object or column"},
    {340, "format", "format name of a column or cell"},
    {347, "column-number", "1-based column number"},
    {348, "variable", "variable name of a data object's column"},
    {366, "show-values", "show the values"},
    {369, "layout-letter", "layout of a factoid ('l': label and value in lines)"},
    {371, "matrix-kind", "kind of a matrix (2: square with the same labels on rows and columns)"},
    {375, "range-format", "format of a RANGE variable's value"},
    {376, "fact-column", "column of a fact"},
    {378, "footnote", "footnote text"},
    {389, "data", "matrix or vector data (doubles)"},
    {390, "rows", "number of rows"},
    {391, "columns", "number of columns"},
    {394, "title", "title of a matrix"},
    {396, "row-header", "no header over the row labels"},
    {397, "column-header", "no header over the column labels"},
    {398, "column-labels", "column labels as host strings"},
    {399, "column-label-texts", "column labels made from C texts"},
    {408, "row-labels", "row labels as host strings"},
    {409, "row-label-texts", "row labels made from C texts"},
    {435, "group-flag", "group flag of an output group"},
    {436, "group-kind", "kind of an output group"},
    {440, "level", "section level; in a data tree row, the row's level"},
    {442, "close-level", "close sections back to this level"},
    {577, "text", "text of a note or section title"},
    {784, "data-reference", "data reference of a published object or view"},
    {1864, "anchor", "anchor of a factoid"},
    {2558, "section-flag", "section flag set by the procedure"},
    {2640, "hidden", "publish without a listing of its own"},
    {2829, "graph-data", "data references a graph draws"},
};

template <size_t N>
const OutputCode* find(const OutputCode (&t)[N], uint32_t code) {
  for (const OutputCode& c : t)
    if (c.code == code) return &c;
  return nullptr;
}

}  // namespace

const OutputCode* outputMessage(uint32_t id) { return find(kMessages, id); }
const OutputCode* outputAttribute(uint32_t code) { return find(kAttributes, code); }
const OutputCode* outputMessages(int* count) {
  *count = (int)std::size(kMessages);
  return kMessages;
}

}  // namespace minihost
