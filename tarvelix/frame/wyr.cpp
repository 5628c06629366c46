// Builders of output objects over objsend.
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"

namespace {

// What a column letter stands for; the builders turn it into the attributes of a column
// definition.
struct ColumnShape {
  int32_t width;
  // Sent as the kOaDecimals attribute; kBest takes the place of a number for the letters g and n.
  int32_t justify;
  int32_t type;
  bool text;
};

constexpr int32_t kTypeInt = 3, kTypeLong = 4, kTypeNum = 5, kTypeText = 6;
constexpr int32_t kBest = 'Y';

// Width, justification and type of the numeric letters; text letters and p
// are shaped by the callers.
bool numericShape(char c, ColumnShape& s) {
  // An unknown letter returns false and leaves s as it was, so callers must test the result before
  // using the shape.
  switch (c) {
    case 'd': s = {3, 0, kTypeInt, false}; return true;
    case 'i': s = {6, 0, kTypeInt, false}; return true;
    case 'L': s = {6, 0, kTypeLong, false}; return true;
    case 'g': s = {12, kBest, kTypeNum, false}; return true;
    case 'n': s = {8, kBest, kTypeNum, false}; return true;
    case 's': s = {5, 2, kTypeNum, false}; return true;
    default: return false;
  }
}

bool isTextLetter(char c) { return c == 'c' || c == 'l' || c == 't'; }

// Turns an objsend status into the builders' result, 0 for success and 1 for failure. Only a
// negative status fails, and its message is put out here, so callers just return or stop.
int sent(int32_t status) {
  if (status < 0) {
    qzMsgPutRc((uint32_t)status);
    return 1;
  }
  return 0;
}

void unknownLetter(const char* routine, const char* what, const char* letter) {
  // snprintf cuts a long text to the buffer and still ends it with a zero.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s: unknown %s %s", routine, what, letter ? letter : "(null)");
  qzInternalError(buf);
}

// work must have room for n entries. The callers put the array itself into an attribute, so it has
// to stay valid while the message is sent.
void makeLabels(HostString** work, const char* const* texts, int32_t n) {
  for (int32_t i = 0; i < n; ++i) work[i] = qzStringFromC(texts[i]);
}

}  // namespace

// Only the first character of letter counts. A null or empty letter becomes 0, matches no kind and
// ends as an internal error with result 1.
int wyrdefcol(void* tmpl, HostString* label, const char* name, const char* letter, void* cell) {
  const char c = letter ? letter[0] : 0;
  if (isTextLetter(c)) {
    // Text columns are given a text length and no width: -256 for the letter l, -32 for c and t.
    ObjAttr a[] = {ObjAttr::Str(kOaName, qzStringFromC(name)), ObjAttr::Str(kOaLabel, label), ObjAttr::Cell(kOaCell, cell),
                   ObjAttr::Int(kOaTextLength, c == 'l' ? -256 : -32), ObjAttr::Int(kOaColumnType, kTypeText)};
    return sent(objsend(tmpl, nullptr, kMsgDefColumn, 5, a));
  }
  if (c == 'p') {
    // A p column is numeric in type but, unlike the other numeric letters, carries a named format
    // and a text length in place of width and decimals.
    ObjAttr a[] = {ObjAttr::Str(kOaFormat, qzStringFromC("PVALUE")), ObjAttr::Str(kOaName, qzStringFromC(name)),
                   ObjAttr::Str(kOaLabel, label), ObjAttr::Cell(kOaCell, cell), ObjAttr::Int(kOaTextLength, -32),
                   ObjAttr::Int(kOaColumnType, kTypeNum)};
    return sent(objsend(tmpl, nullptr, kMsgDefColumn, 6, a));
  }
  ColumnShape s{};
  if (!numericShape(c, s)) {
    unknownLetter("wyrdefcol", "column kind", letter);
    return 1;
  }
  ObjAttr a[] = {ObjAttr::Int(kOaWidth, s.width), ObjAttr::Int(kOaDecimals, s.justify), ObjAttr::Str(kOaName, qzStringFromC(name)),
                 ObjAttr::Str(kOaLabel, label), ObjAttr::Cell(kOaCell, cell), ObjAttr::Int(kOaColumnType, s.type)};
  return sent(objsend(tmpl, nullptr, kMsgDefColumn, 6, a));
}

// The letter decides how value is read: int32_t for d and i, a C string for l and s, double for n
// and p. A letter that does not match the caller's data reads the wrong type. Only the string
// letters accept a null value.
int wyraddfact(void* factoid, HostString* label, const void* value, const char* letter) {
  const char c = letter ? letter[0] : 0;
  switch (c) {
    case 'd':
    case 'i': {
      const int32_t v = *static_cast<const int32_t*>(value);
      ObjAttr a[] = {ObjAttr::Str(kOaLabel, label), c == 'd' ? ObjAttr::Int4(kOaValue, v) : ObjAttr::Int(kOaValue, v)};
      return sent(objsend(factoid, nullptr, kMsgAddFact, 2, a));
    }
    case 'l':
    case 's': {
      const char* text = static_cast<const char*>(value);
      size_t n = text ? std::strlen(text) : 0;
      // Only s is cut: a text of 300 bytes goes out as 256 with s and whole with l. The same count
      // becomes the width below.
      if (c == 's' && n > 256) n = 256;
      ObjAttr a[] = {ObjAttr::Str(kOaLabel, label), ObjAttr::Str(kOaValue, qzStringFromC(text ? text : "", n)),
                     ObjAttr::Int(kOaWidth, (int32_t)n)};
      return sent(objsend(factoid, nullptr, kMsgAddFact, 3, a));
    }
    case 'n':
    case 'p': {
      ObjAttr a[] = {ObjAttr::Str(kOaLabel, label), ObjAttr::Dbl(kOaValue, *static_cast<const double*>(value)),
                     ObjAttr::Str(kOaFormat, qzStringFromC(c == 'n' ? "BEST8." : "PNAME6."))};
      return sent(objsend(factoid, nullptr, kMsgAddFact, 3, a));
    }
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "wyraddfact: unknown format %s", letter ? letter : "(null)");
      qzInternalError(buf);
      return 1;
    }
  }
}

namespace {

// Common sender of the two matrix builders, which differ only in the kind of label attributes they
// hand in. n is both the row and the column count, so the matrix is square, and label serves as
// label and as heading.
int sendMatrix(void* manager, HostString* path, const double* data, int32_t n, ObjAttr rowLabels,
               ObjAttr colLabels, int32_t width, HostString* title, HostString* label, HostString* name) {
  ObjAttr a[] = {ObjAttr::Str(kOaPath, path),     ObjAttr::Str(kOaName, name),     ObjAttr::Str(kOaLabel, label),
                 ObjAttr::Doubles(kOaData, data), ObjAttr::Int(kOaRows, n),        ObjAttr::Int(kOaColumns, n),
                 ObjAttr::Text(kOaLayout, "sc", 2), ObjAttr::Int(kOaCellWidth, width),    rowLabels,
                 colLabels,                   ObjAttr::Int(kOaMatrixKind, 2),        ObjAttr::Str(kOaHeading, label),
                 ObjAttr::Int(kOaShowLabels, 1),        ObjAttr::Int(kOaShowValues, 1),        ObjAttr::Char(kOaRowHeader, 0),
                 ObjAttr::Char(kOaColumnHeader, 0),       ObjAttr::Str(kOaTitle, title)};
  // Ties the list to the literal count passed to objsend, so adding an attribute without changing
  // the count fails to compile.
  static_assert(sizeof a / sizeof a[0] == 17);
  return sent(objsend(manager, nullptr, kMsgMatrix, 17, a));
}

}  // namespace

// Converts the C label texts into labelWork first, then uses that one array for rows and columns
// alike. The unnamed int32_t parameter is ignored.
int wyrmatrix(void* manager, HostString* path, HostString** labelWork, const double* data, int32_t n,
              const char* const* labelTexts, int32_t width, int32_t, HostString* title, HostString* label,
              HostString* name) {
  makeLabels(labelWork, labelTexts, n);
  return sendMatrix(manager, path, data, n, ObjAttr::CStrings(kOaRowLabelTexts, labelWork), ObjAttr::CStrings(kOaColumnLabelTexts, labelWork),
                    width, title, label, name);
}

// Takes labels that are host strings already, so it needs no work array.
int wyrmatrixattr(void* manager, HostString* path, const double* data, int32_t n, HostString** labels,
                  int32_t width, int32_t, HostString* title, HostString* label, HostString* name) {
  return sendMatrix(manager, path, data, n, ObjAttr::Strings(kOaRowLabels, labels), ObjAttr::Strings(kOaColumnLabels, labels), width,
                    title, label, name);
}

// Sends the data as a matrix of one row and n columns, so labelWork serves the columns only.
int wyrvector(void* manager, HostString* path, HostString** labelWork, const double* data, int32_t n,
              const char* const* labelTexts, int32_t width, int32_t, HostString* label, HostString* name) {
  makeLabels(labelWork, labelTexts, n);
  ObjAttr a[] = {ObjAttr::Str(kOaPath, path),   ObjAttr::Str(kOaName, name),   ObjAttr::Str(kOaLabel, label),
                 ObjAttr::Doubles(kOaData, data), ObjAttr::Int(kOaRows, 1),    ObjAttr::Int(kOaColumns, n),
                 ObjAttr::Int(kOaCellWidth, width),  ObjAttr::CStrings(kOaColumnLabelTexts, labelWork), ObjAttr::Int(kOaShowLabels, 0),
                 ObjAttr::Str(kOaHeading, label),  ObjAttr::Int(kOaShowLabels, 1),      ObjAttr::Int(kOaShowValues, 1)};
  static_assert(sizeof a / sizeof a[0] == 12);
  return sent(objsend(manager, nullptr, kMsgMatrix, 12, a));
}

// Creates the table object, defines its columns in order and then ends the template. The first
// failure returns null. The letters, names, labels and cells of t are read at the same index, so
// each must hold t->count entries.
void* wyrtable(const TableTemplate* t, void* manager) {
  ObjAttr create[] = {ObjAttr::Text(kOaSystem, "wyr", 3),  ObjAttr::Text(kOaObjectKind, "data", 4),
                      ObjAttr::Obj(kOaNewObject, nullptr),    ObjAttr::Int(kOaParentLevel, -1),
                      ObjAttr::Str(kOaLabel, t->title),   ObjAttr::Str(kOaName, qzStringFromC(t->name))};
  if (sent(objsend(manager, nullptr, kMsgCreate, 6, create))) return nullptr;
  // Entry 2 is the kOaNewObject attribute, sent as null and filled in by the create message; the
  // index must follow if the list is reordered.
  void* table = create[2].value.p;
  for (int32_t i = 0; i < t->count; ++i) {
    const char c = t->letters[i];
    // Unlike wyrdefcol, this gives the text letters and p a width too, so one attribute list fits
    // every column.
    ColumnShape s{};
    if (c == 'c') s = {9, 0, kTypeText, true};
    else if (c == 'l') s = {30, 0, kTypeText, true};
    else if (c == 't') s = {15, 0, kTypeText, true};
    else if (c == 'p') s = {6, 0, kTypeNum, false};
    else if (!numericShape(c, s)) {
      const char letter[2] = {c, 0};
      unknownLetter("wyrtable", "column kind", letter);
      return nullptr;
    }
    ObjAttr col[] = {ObjAttr::Int(kOaWidth, s.width),
                     ObjAttr::Int(kOaDecimals, s.justify),
                     ObjAttr::Str(kOaName, qzStringFromC(t->names[i])),
                     ObjAttr::Str(kOaLabel, t->labels[i]),
                     ObjAttr::Cell(kOaCell, t->cells[i]),
                     ObjAttr::Int(kOaTextLength, c == 'l' ? -256 : -32),
                     ObjAttr::Int(kOaColumnType, s.type)};
    if (sent(objsend(table, nullptr, kMsgDefColumn, 7, col))) return nullptr;
    if (c == 'p') {
      // Column numbers start at 1, so the column at i = 0 is sent as 1. The format goes in a
      // message of its own, after the column is defined.
      ObjAttr fmt[] = {ObjAttr::Int(kOaColumnNumber, i + 1), ObjAttr::Str(kOaFormat, qzStringFromC("PVALUE"))};
      if (sent(objsend(table, nullptr, kMsgColumnFormat, 2, fmt))) return nullptr;
    }
  }
  if (sent(objsend(table, nullptr, kMsgEndTemplate, 0, nullptr))) return nullptr;
  return table;
}

// Creates a factoid object on the run's output manager. name and path must not be null, since
// strlen reads both; title may be.
void* wyrfactoid(RunContext* run, const char* name, const char* path, HostString* heading, HostString* title) {
  ObjAttr a[] = {ObjAttr::Text(kOaSystem, "wyr", 3),
                 ObjAttr::Text(kOaObjectKind, "factoid", 7),
                 ObjAttr::Obj(kOaNewObject, nullptr),
                 ObjAttr::Int(kOaParentLevel, -1),
                 ObjAttr::Text(kOaPath, path, (int64_t)std::strlen(path)),
                 ObjAttr::Text(kOaName, name, (int64_t)std::strlen(name)),
                 ObjAttr::Str(kOaHeading, heading),
                 ObjAttr::Str(kOaLabel, title)};
  // The title comes last in the list, so a count of 7 leaves it out when there is none.
  const int32_t rc = objsend(run->ps->outputManager, nullptr, kMsgCreate, title ? 8 : 7, a);
  // A status of success without an object also counts as failure. Either case sets the run's stop
  // flag, but only a negative status has a message to put out.
  if (rc < 0 || !a[2].value.p) {
    if (rc < 0) qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return nullptr;
  }
  return a[2].value.p;
}
