// The host's output-delivery service: output objects (the run's manager,
// table templates and published tables, factoids, trees, matrices, groups,
// notes, graphs) driven by numbered messages that carry lists of tagged
// attributes, and the host strings that labels, titles and notes are made of.
//
// Objects belong to the host. An object's first word is its class; a class
// holds a bucket mask, a bucket array of message entries and a parent
// class. The module delivers a message by walking that chain (objsend) and
// calling the first handler registered for the message id; it never frees
// an object, it closes it with a message.
//
// ObjAttr is read by the host exactly in this 32-byte layout. Attributes of
// kind 12 are object slots: the handler writes a created object into the
// value word (or reads one from it). The first attribute of a 439 list is
// left for the manager.
//
// Host strings are owned by the host and live at least until the step ends;
// the module never frees them. Length kNulTerminated means the C text is
// NUL-terminated.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "host/context.h"
#include "host/msg.h"

struct HostString;

// Value kinds of an attribute.
enum : uint8_t {
  kAttrChar = 1,        // one character (or the flag 0)
  kAttrInt = 3,         // 32-bit integer
  kAttrInt32 = 4,       // 32-bit integer (the 'd' cells of a factoid)
  kAttrDouble = 5,      // double
  kAttrStrArray = 7,    // array of host strings, passed unchanged
  kAttrDoubles = 11,    // pointer to an array of doubles
  kAttrObject = 12,     // object slot (in or out)
  kAttrInt13 = 13,      // 32-bit value in bytes 12-15 (a query answer comes back there)
  kAttrCell = 17,       // pointer to the storage cell a column reads
  kAttrText = 20,       // counted text: length and pointer
  kAttrObjList = 27,    // list of object references: count in the length, pointer in the value
  kAttrAnswer = 28,     // receives a whole answer attribute
  kAttrString = 'B',    // host string
  kAttrCStrings = 'C',  // array of host strings made from C texts by the builder
};

// The ids of the messages that objsend delivers to an output object.
enum : uint32_t {
  kMsgCloseGroup = 4,        // close a group through its own close operation
  kMsgCreate = 147,          // create an object under the receiver (manager, template, factoid, tree)
  kMsgAddFact = 164,         // add one labelled cell to a factoid
  kMsgGetAttr = 175,         // query an attribute; the answer comes back in the second attribute
  kMsgEndTemplate = 298,     // end the column definitions of a template, or set up a data tree
  kMsgClose = 299,           // close an object (table, factoid, tree, data object)
  kMsgOpenGroup = 300,       // open an output group under the manager
  kMsgDynamic = 316,         // set a dynamic variable of a template
  kMsgDataMember = 318,      // name the data set behind a data object
  kMsgDataReady = 323,       // the data object's rows are complete
  kMsgAddRow = 329,          // add one row read from the columns' storage cells
  kMsgDefColumn = 338,       // define one column of a table template
  kMsgColumnFormat = 346,    // set the format of a column
  kMsgNote = 358,            // a note in the output
  kMsgMatrix = 388,          // create a labelled matrix or vector object
  kMsgPublish = 422,         // publish a template or object under a path
  kMsgDeliver = 428,         // deliver a published object to its parent, or close a group
  kMsgSeries = 435,          // a series of tables follows
  kMsgEndOutput = 438,       // the output of a task ends
  kMsgSection = 439,         // open a section with a title, or close sections back to a level
  kMsgOpenNotes = 446,       // open a named note object
  kMsgCloseNotes = 447,      // close the named note object
  kMsgDataView = 708,        // create a data view over data references
  kMsgGraph = 2826,          // request a graph from a template
};

// The codes of the attributes the module sends, each with what it carries.
// An attribute's code says what it is; its kind (above) how its value is
// held. Both sides name them from here (the host's table of their meanings
// is minihost/output/codes.cpp).
enum OutAttr : uint16_t {
  kOaUncoded = 0,           // read by its place: the object slots of a publish or delivery, the
                            // manager's entry of a section list, the key of a query, a value
                            // whose code is set later
  kOaColumnType = 103,      // column type: 3 integer, 4 long integer, 5 number, 6 text
  kOaLayout = 105,          // matrix storage ("sc": packed lower triangle by rows), or a view's where clause
  kOaName = 138,            // object or column name
  kOaSystem = 143,          // output system name ("wyr")
  kOaNewObject = 144,       // receives the created object
  kOaObjectKind = 146,      // kind of object to create: data, factoid, datatree, manager
  kOaParentLevel = 148,     // placement under the parent (-1: the current one)
  kOaHeading = 267,         // heading of a factoid or matrix
  kOaDecimals = 270,        // decimals of a number column ('Y': best form), or a justification
  kOaWidth = 272,           // column, cell or text width
  kOaFootnoteStyle = 273,   // style letter of the note or footnote before it
  kOaCellWidth = 278,       // field width of matrix and vector cells
  kOaShowLabels = 280,      // show labels (0 hides a vector's row labels, 1 shows the column labels)
  kOaCell = 285,            // storage cell a column reads at each row
  kOaValue = 287,           // value of a cell, fact or dynamic variable
  kOaGroupType = 288,       // type of an output group
  kOaTextLength = 289,      // text length of a column (negative: at most that many characters)
  kOaCloseRows = 291,       // close with the rows complete
  kOaLabel = 296,           // label or title
  kOaRowPart = 300,         // on a close: a part of the rows is complete, the table stays open
  kOaView = 307,            // data view a graph draws
  kOaDescription = 310,     // description of a graph
  kOaDynamicName = 311,     // name of a dynamic variable (its value follows as kOaValue)
  kOaLibrary = 319,         // library of a data object's data set
  kOaMember = 320,          // member name of a data object's data set
  kOaNewView = 321,         // receives the created data view
  kOaTreeWidth = 327,       // text width of a data tree
  kOaQuiet = 332,           // the table is built quietly (no listing of its own)
  kOaColumnSet = 336,       // column set of a table
  kOaPath = 339,            // publication path, or role of an object or column
  kOaFormat = 340,          // format name of a column or cell
  kOaColumnNumber = 347,    // 1-based column number
  kOaVariable = 348,        // variable name of a data object's column
  kOaShowValues = 366,      // show the values
  kOaLayoutLetter = 369,    // layout of a factoid ('l': label and value in lines)
  kOaMatrixKind = 371,      // kind of a matrix (2: square, the same labels on rows and columns)
  kOaRangeFormat = 375,     // format of a RANGE variable's value
  kOaFactColumn = 376,      // column of a fact
  kOaFootnote = 378,        // footnote text
  kOaData = 389,            // matrix or vector data (doubles)
  kOaRows = 390,            // number of rows
  kOaColumns = 391,         // number of columns
  kOaTitle = 394,           // title of a matrix
  kOaRowHeader = 396,       // no header over the row labels
  kOaColumnHeader = 397,    // no header over the column labels
  kOaColumnLabels = 398,    // column labels as host strings
  kOaColumnLabelTexts = 399,  // column labels made from C texts
  kOaRowLabels = 408,       // row labels as host strings
  kOaRowLabelTexts = 409,   // row labels made from C texts
  kOaGroupFlag = 435,       // group flag of an output group
  kOaGroupKind = 436,       // kind of an output group
  kOaLevel = 440,           // section level; in a data tree row, the row's level
  kOaCloseLevel = 442,      // close sections back to this level
  kOaText = 577,            // text of a note or section title
  kOaDataReference = 784,   // data reference of a published object or view
  kOaGraphics = 1334,       // query: whether graphics are on
  kOaAnchor = 1864,         // anchor of a factoid
  kOaSectionFlag = 2558,    // section flag set by the procedure
  kOaHidden = 2640,         // publish without a listing of its own
  kOaGraphData = 2829,      // data references a graph draws
};

struct ObjAttr {
  uint16_t code;
  uint8_t kind;
  uint8_t reserved[5];
  union {
    int64_t i;
    double d;
    void* p;
    const void* cp;
    HostString* s;
    uint32_t w[2];      // w[1]: the kind-13 value (bytes 12-15)
  } value;
  int64_t length;       // kind 20 (and the count of kind 27)
  const char* text;     // kind 20

  static ObjAttr make(OutAttr code, uint8_t kind) {
    ObjAttr a{};
    a.code = code;
    a.kind = kind;
    return a;
  }
  static ObjAttr Int(OutAttr code, int32_t v) { ObjAttr a = make(code, kAttrInt); a.value.i = v; return a; }
  static ObjAttr Int4(OutAttr code, int32_t v) { ObjAttr a = make(code, kAttrInt32); a.value.i = v; return a; }
  static ObjAttr Dbl(OutAttr code, double v) { ObjAttr a = make(code, kAttrDouble); a.value.d = v; return a; }
  static ObjAttr Char(OutAttr code, char c) { ObjAttr a = make(code, kAttrChar); a.value.i = (unsigned char)c; return a; }
  static ObjAttr Str(OutAttr code, HostString* s) { ObjAttr a = make(code, kAttrString); a.value.s = s; return a; }
  static ObjAttr Obj(OutAttr code, void* o) { ObjAttr a = make(code, kAttrObject); a.value.p = o; return a; }
  static ObjAttr Cell(OutAttr code, const void* c) { ObjAttr a = make(code, kAttrCell); a.value.cp = c; return a; }
  static ObjAttr Doubles(OutAttr code, const double* d) { ObjAttr a = make(code, kAttrDoubles); a.value.cp = d; return a; }
  static ObjAttr Strings(OutAttr code, HostString** s) { ObjAttr a = make(code, kAttrStrArray); a.value.p = s; return a; }
  static ObjAttr CStrings(OutAttr code, HostString** s) { ObjAttr a = make(code, kAttrCStrings); a.value.p = s; return a; }
  static ObjAttr Int13(OutAttr code, uint32_t v) { ObjAttr a = make(code, kAttrInt13); a.value.w[1] = v; return a; }
  static ObjAttr Text(OutAttr code, const char* t, int64_t n) {
    ObjAttr a = make(code, kAttrText);
    a.length = n;
    a.text = t;
    return a;
  }
  int32_t i32() const { return (int32_t)(uint32_t)(uint64_t)value.i; }
};
static_assert(sizeof(ObjAttr) == 32);
static_assert(offsetof(ObjAttr, value) == 8 && offsetof(ObjAttr, length) == 16 && offsetof(ObjAttr, text) == 24);

// Handler of one message: (object, entry context word, method value, count, attributes) -> status.
using ObjHandler = int32_t (*)(void* object, void* context, int32_t value, int32_t count, ObjAttr* attrs);

struct ObjMethod {
  ObjHandler handler;
  int32_t value;
};

struct ObjMsgEntry {
  ObjMsgEntry* next;
  void* context;
  ObjMethod method;
  uint32_t id;
};

struct ObjClass {
  uint32_t mask;
  ObjMsgEntry** buckets;      // mask + 1 chains
  const ObjClass* parent;     // null at the top
};

// Every output object starts with its class.
struct ObjHeader {
  const ObjClass* cls;
};

// No class in the chain handles the message.
inline constexpr int32_t kObjNoHandler = (int32_t)0x80008001u;
// The object does not answer an attribute query.
inline constexpr uint32_t kObjNoAnswer = 0x80008026u;

inline constexpr size_t kNulTerminated = ~(size_t)0;

struct HostOutput {
  // Creates the output root of a run (the receiver of the manager's
  // creation message); returns 0 or a failing status.
  int32_t (*rootCreate)(void** root, void* session, int32_t flags);
  HostString* (*stringFromC)(const char* text, size_t len);
  HostString* (*stringFromMsg)(int domain, int number);
  HostString* (*stringFromMsgFmt)(int domain, int number, const MsgArg* args, int nargs);
  HostString* (*stringFormatv)(const char* fmt, va_list ap);
  // The text of a host string (not terminated); returns its length.
  size_t (*stringText)(const HostString* s, const char** text);
};

inline const HostOutput* qzOutput() {
  const HostContext* c = qzContext();
  return c ? c->output : nullptr;
}
inline int32_t qzObjectRootCreate(void** root, void* session, int32_t flags) {
  const HostOutput* o = qzOutput();
  return o ? o->rootCreate(root, session, flags) : kObjNoHandler;
}
inline HostString* qzStringFromC(const char* text, size_t len = kNulTerminated) {
  const HostOutput* o = qzOutput();
  return o ? o->stringFromC(text, len) : nullptr;
}
inline HostString* qzStringFromMsg(int domain, int number) {
  const HostOutput* o = qzOutput();
  return o ? o->stringFromMsg(domain, number) : nullptr;
}
inline HostString* qzStringFromMsgFmt(int domain, int number, std::initializer_list<MsgArg> args) {
  const HostOutput* o = qzOutput();
  return o ? o->stringFromMsgFmt(domain, number, args.begin(), (int)args.size()) : nullptr;
}
inline HostString* qzStringFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline HostString* qzStringFormat(const char* fmt, ...) {
  const HostOutput* o = qzOutput();
  if (!o) return nullptr;
  va_list ap;
  va_start(ap, fmt);
  HostString* s = o->stringFormatv(fmt, ap);
  va_end(ap);
  return s;
}
inline size_t qzStringText(const HostString* s, const char** text) {
  const HostOutput* o = qzOutput();
  if (!o || !s) {
    if (text) *text = "";
    return 0;
  }
  return o->stringText(s, text);
}
