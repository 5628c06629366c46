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

  static ObjAttr make(uint16_t code, uint8_t kind) {
    ObjAttr a{};
    a.code = code;
    a.kind = kind;
    return a;
  }
  static ObjAttr Int(uint16_t code, int32_t v) { ObjAttr a = make(code, kAttrInt); a.value.i = v; return a; }
  static ObjAttr Int4(uint16_t code, int32_t v) { ObjAttr a = make(code, kAttrInt32); a.value.i = v; return a; }
  static ObjAttr Dbl(uint16_t code, double v) { ObjAttr a = make(code, kAttrDouble); a.value.d = v; return a; }
  static ObjAttr Char(uint16_t code, char c) { ObjAttr a = make(code, kAttrChar); a.value.i = (unsigned char)c; return a; }
  static ObjAttr Str(uint16_t code, HostString* s) { ObjAttr a = make(code, kAttrString); a.value.s = s; return a; }
  static ObjAttr Obj(uint16_t code, void* o) { ObjAttr a = make(code, kAttrObject); a.value.p = o; return a; }
  static ObjAttr Cell(uint16_t code, const void* c) { ObjAttr a = make(code, kAttrCell); a.value.cp = c; return a; }
  static ObjAttr Doubles(uint16_t code, const double* d) { ObjAttr a = make(code, kAttrDoubles); a.value.cp = d; return a; }
  static ObjAttr Strings(uint16_t code, HostString** s) { ObjAttr a = make(code, kAttrStrArray); a.value.p = s; return a; }
  static ObjAttr CStrings(uint16_t code, HostString** s) { ObjAttr a = make(code, kAttrCStrings); a.value.p = s; return a; }
  static ObjAttr Int13(uint16_t code, uint32_t v) { ObjAttr a = make(code, kAttrInt13); a.value.w[1] = v; return a; }
  static ObjAttr Text(uint16_t code, const char* t, int64_t n) {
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
