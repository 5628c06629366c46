// Parser access: what passes between the host's table-driven parser and the
// procedure.
//
// The procedure hands the host a ParseTableBlock (modparsetab_build): a
// 328-byte block with a header, the addresses of fifteen static tables and a
// few counts. The tables are read-only and shared; the block belongs to the
// host once handed over. Each table is preceded, 8 bytes before its address,
// by a 64-bit count of its entries, so the host can bound every look-up.
//
// While a step is parsed the host builds one StmtNode per statement with its
// StmtData slots, performs the action classes 1..76 itself and hands every
// other action to the procedure's action callback (vector slot 1) with a
// ParseAction record, its ParserHandle (also passed as the parser argument)
// and the compiled program. The procedure reads the statement through the
// HostParser family and appends OptionRecords to slot 0 of the statement.
// All records of a statement live until the host ends the step.
#pragma once
#include <cstddef>
#include <cstdint>
#include "host/context.h"

// ---------------------------------------------------------------- tables
inline constexpr int kParseTableCount = 15;
inline constexpr int kParseTerminals = 770;        // terminals 1..770: keyword entry k is k + 1
inline constexpr int kParseFirstNonterminal = 771; // nonterminal index i is symbol 771 + i
inline constexpr int kParseTokenClasses = 19;
inline constexpr uint8_t kParseBlockHeader[8] = {0x01, 0x00, 0x03, 0x03, 0x02, 0x03, 0x5A, 0x7A};

enum ParseTableIndex : int {
  kTabProductions = 0,   // T1 int16: per production a count n, then n symbols right to left; -k is action k-1
  kTabProdOffsets,       // T2 uint16: offset in T1 of each production's count
  kTabProdLhs,           // T3 uint16: nonterminal index of each production's left side
  kTabPredict,           // T4 int16: packed prediction table, +-(p + 1)
  kTabRowBase,           // T5 int16: per nonterminal, its base in T4
  kTabActionClass,       // T6 uint16: class of each action
  kTabActionArgs,        // T7 int16: offset in T8 of each action's argument list, -1 for none
  kTabArgLists,          // T8 int16: count, then the arguments
  kTabKeywordText,       // T9 uint8: per entry a length byte and the characters
  kTabKeywordOffsets,    // T10 uint16: offset in T9 of each entry
  kTabKeywordTokens,     // T11 uint16: terminal number of each entry
  kTabDeleteCost,        // T12 uint8: per terminal
  kTabInsertCost,        // T13 uint8: per symbol s at s - 1
  kTabSampleOffsets,     // T14 uint16: per nonterminal, offset in T15 of its cheapest string
  kTabSamples,           // T15 uint16: count, then terminals
};

struct ParseTableBlock {
  uint8_t header[8];                       // kParseBlockHeader
  const void* table[kParseTableCount];     // T1..T15
  uint16_t maxCost;                        // 127
  uint16_t count63;                        // 63
  uint32_t sampleWords;                    // words in T15
  uint8_t zero1[56];
  uint32_t tokenClasses;                   // 19
  uint8_t zero2[132];
};
static_assert(sizeof(ParseTableBlock) == 328);
static_assert(offsetof(ParseTableBlock, table) == 8);
static_assert(offsetof(ParseTableBlock, maxCost) == 128);
static_assert(offsetof(ParseTableBlock, count63) == 130);
static_assert(offsetof(ParseTableBlock, sampleWords) == 132);
static_assert(offsetof(ParseTableBlock, tokenClasses) == 192);

// The number of entries of a table whose address the block holds.
inline uint64_t parseTableEntries(const void* table) {
  return static_cast<const uint64_t*>(table)[-1];
}

// ---------------------------------------------------------------- actions
// The record handed to the action callback: word 0 the class, word 1 the
// number of arguments, words 2.. the arguments (word 2 the statement or
// option code, word 3 an option's value kind, word 4 its constant).
inline constexpr int kParseActionMaxArgs = 12;
struct ParseAction {
  int16_t cls;
  int16_t nargs;
  int16_t arg[kParseActionMaxArgs];
};
static_assert(offsetof(ParseAction, arg) == 4);

// Action classes of the procedure.
enum : int {
  kActPlot = 77,          // PLOTS= requests: (request[, value])
  kActStatement = 78,     // (statement code)
  kActOption = 79,        // (option code, value kind[, constant])
  kActDataSet = 80,       // (option code): a data-set option begins
  kActReset = 81,         // (1): before MODEL= and PURGE
  kActUnused82 = 82,
  kActByData = 83,        // before the BY variables
  kActShow = 84,          // items of the SHOW statement
};

// Option value kinds of class 79.
enum : int {
  kOptConst = 0, kOptNumber = 1, kOptName = 2, kOptDouble = 3, kOptDataSet = 4,
  kOptProcKind = 5, kOptData = 6, kOptOldModel = 9,
};

// ---------------------------------------------------------------- statements
struct OptionRecord {
  OptionRecord* next;
  int32_t code;
  int32_t kind;
  union {
    int32_t constant;      // kind 0
    double number;         // kinds 1 and 3
    char name[40];         // kind 2, blank-padded
    void* table;           // kinds 4 and 6
  } value;
  // Kind 2: the whole text as read (the value above keeps its first 40
  // characters), NUL-terminated, in the same pool as the record; null when
  // it fits the value.
  const char* text;
  int32_t textLen;
};
static_assert(offsetof(OptionRecord, code) == 8);
static_assert(offsetof(OptionRecord, kind) == 12);
static_assert(offsetof(OptionRecord, value) == 16);

// One item of a slot. Names are upper case and NUL-terminated; a tree is a
// host-built expression (the host's program compiler reads it).
enum : uint8_t { kItemName = 1, kItemNumber = 2, kItemText = 3, kItemTree = 4, kItemPair = 5 };
struct SlotItem {
  uint8_t kind;          // kItem...
  uint8_t reserved[3];
  int32_t index;         // pair: the operand index; number after a name: that name's index
  double number;         // number, or a pair's relation code
  const char* text;      // name or text
  void* tree;
};
static_assert(sizeof(SlotItem) == 32);

// One slot of a statement: a present byte, an 8-byte value and the items.
// For a list the value is the item count; a slot set to one number (a
// range bound, a distribution kind) holds that number as a double.
struct StmtSlot {
  uint8_t present;
  uint8_t symKind;       // classification of a name list (class 58): kind
  uint16_t symClass;     // ... and class (10 variables, 20 parameters, 30 control)
  int32_t reserved;
  union {
    int64_t count;
    double number;
    void* handle;
  } value;
  SlotItem* items;
};
static_assert(sizeof(StmtSlot) == 24);
static_assert(offsetof(StmtSlot, value) == 8);
static_assert(offsetof(StmtSlot, items) == 16);

inline constexpr int kStmtSlots = 16;
struct StmtData {
  StmtSlot slot[kStmtSlots];   // slot 0's value heads the OptionRecord chain
};

inline OptionRecord* stmtOptions(const StmtData* d) {
  return static_cast<OptionRecord*>(d->slot[0].value.handle);
}

// The host's parsed-statement record.
struct StmtNode {
  StmtNode* next;
  char name[8];            // first word of the statement, blank-padded, upper case
  uint8_t code;            // statement code (kind byte), set by the procedure's class-78 action
  uint8_t flags[2];        // host flag actions: flags 8..15, then 16..23, from the high bit down
  uint8_t reserved[5];
  StmtData* data;
  // Item record.
  OptionRecord* lastOption;   // the last option appended (the procedure's)
  const char* text;           // the statement's text as written
  int32_t textLen;
  int32_t line;               // where the statement starts
  void* symbols;              // host symbol list (kept for the procedure's symbol-list moves)
  void* table;                // the open table of the data-set option being read
  void* pair[2];              // further host words
  void* tree;                 // host-built tree of a programming statement
};
static_assert(offsetof(StmtNode, name) == 8);
static_assert(offsetof(StmtNode, code) == 16);
static_assert(offsetof(StmtNode, flags) == 17);
static_assert(offsetof(StmtNode, data) == 24);

// The parser's handle (also the parser argument of the callback).
struct ParserHandle {
  uint8_t suppress;           // set while actions are not to be performed (error recovery)
  uint8_t reserved[7];
  StmtNode* stmt;             // the statement being parsed
  StmtNode* first;            // the step's statement list
  const char* valueText;      // the value just read: its text as written ...
  int32_t valueLen;
  int32_t valueKind;          // terminal number of the value token
  double valueNumber;         // ... and its number (a missing value when not a number)
  void* hostData;             // the host's own
};
static_assert(offsetof(ParserHandle, stmt) == 8);

// Services the procedure calls while it handles an action.
struct HostParser {
  // The statement being parsed.
  StmtNode* (*stmtGet)(void* parserArg);
  // Copies the text of the value just read (at most cap bytes, no NUL);
  // returns its full length.
  int32_t (*valueText)(void* parserArg, char* buf, int32_t cap);
  // Takes the value item just read as a number; 0 on success.
  int (*itemTake)(void* parserArg, double* value);
};

inline const HostParser* qzParser() {
  const HostContext* c = qzContext();
  return c ? c->parser : nullptr;
}
inline StmtNode* qzParseStmtGet(void* arg) {
  const HostParser* p = qzParser();
  return (p && p->stmtGet) ? p->stmtGet(arg) : nullptr;
}
inline int32_t qzParseValueText(void* arg, char* buf, int32_t cap) {
  const HostParser* p = qzParser();
  return (p && p->valueText) ? p->valueText(arg, buf, cap) : 0;
}
inline int qzParseItemFree(void* arg, double* value) {
  const HostParser* p = qzParser();
  return (p && p->itemTake) ? p->itemTake(arg, value) : 1;
}

// The grammar-tables callback of a procedure instance: the module registers
// this record under kParseTablesId when it registers its vector.
inline constexpr uint32_t kParseTablesId = 0x70101;
struct ParseTablesProvider {
  ParseTableBlock* (*getTables)(void* a, void* b, void* c, void* d);
};

// Callback signatures of vector slots 1 and 2.
using SlotAction = void (*)(void* parser, void* parserArg, void* action, void* program);
using SlotIsRunStmt = int32_t (*)(void* parser, void* parserArg, int32_t count);
