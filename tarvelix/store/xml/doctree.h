// The ML document: the in-memory tree of a parsed XML fragment of a stored
// model. Inner nodes are lists, leaves are numbers or texts. Lists keep
// their children in document order (by position) and index them by name
// (a look-up finds the last child added under a name).
//
// Everything of one document comes from one MlPool and goes when the pool
// is reset or destroyed; nothing is freed one by one. The pool has a byte
// limit, so a document read from outside input cannot take unbounded memory.
//
// Stored documents are outside input: the typed getters check the node's
// kind (a number getter never reads a text node, a text getter never reads
// a number node) and say whether the value was taken, so a reader can
// refuse a document in which a child has the wrong kind.
#pragma once
#include <cstddef>
#include <cstdint>

// Node kinds.
inline constexpr uint32_t kMlEmpty = 0;    // what a failed look-up returns
inline constexpr uint32_t kMlNumber = 1;
inline constexpr uint32_t kMlString = 2;
inline constexpr uint32_t kMlList = 3;
inline constexpr uint32_t kMlCString = 4;  // counted string

// Arena with whole-pool release and a byte limit (0: no limit).
class MlPool {
 public:
  explicit MlPool(size_t limitBytes = 0);
  ~MlPool();
  MlPool(const MlPool&) = delete;
  MlPool& operator=(const MlPool&) = delete;
  // Zero-filled block of n bytes aligned for any scalar; null when the
  // limit would be passed or memory is short.
  void* alloc(size_t n);
  // Copy of n bytes with a terminating NUL; null on failure.
  char* copyText(const char* text, size_t n);
  // Releases every block.
  void reset();
  size_t used() const { return used_; }
  size_t limit() const { return limit_; }

 private:
  struct Chunk;
  Chunk* chunks_ = nullptr;
  size_t used_ = 0;
  size_t limit_;
};

// Counted text: size, length and the bytes (not owned).
struct MlText {
  int64_t size;
  int64_t length;
  const char* ptr;
};

struct MlList;

struct MlNode {
  uint32_t kind;
  int32_t position;  // index in the parent's vector, -1 when in none
  MlText name;       // refers to the caller's bytes
  union {
    double num;
    const char* str;
    MlList* list;
    MlText cstr;
  } value;
};

// Vector of node pointers. For every item at index i, item->position == i;
// entries between count and capacity are null.
struct PtrVector {
  MlNode** items;
  int32_t count;
  int32_t capacity;
  MlPool* pool;
};

// Most items a vector holds; a position at or past it is refused.
inline constexpr int32_t kPtrVecMaxItems = 1 << 24;

struct MlIndexEntry;
inline constexpr int kMlIndexBuckets = 29;

struct MlList {
  PtrVector* items;
  MlIndexEntry* buckets[kMlIndexBuckets];
  MlPool* pool;
};

// Nodes and lists.
MlNode* modml_newnode(MlPool* pool, const char* name, int32_t position, const void* value, uint32_t kind);
MlNode* modml_nullnode(MlPool* pool, uint32_t kind);
MlList* modml_newlist(MlPool* pool);
MlNode* modml_addnum(MlList* list, const char* name, double v);
MlNode* modml_addstr(MlList* list, const char* name, const char* text);
MlNode* modml_addcstr(MlList* list, const char* name, const MlText* text);
MlNode* modml_addlist(MlList* list, const char* name, MlList* child);
// Child by index: null for a null list or a negative index; an empty node
// (kind 0) for an index at or past the count.
MlNode* modml_child(MlList* list, int32_t index);
// Child by exact name: an empty node when absent; null for a null list.
MlNode* modml_find(MlList* list, const char* name);
int32_t modml_count(const MlList* list);  // -1 for null
uint32_t int0get(const MlNode* node);      // kind; 0 for null
int32_t modml_getpos(const MlNode* node);  // -1 for null
const MlText* modml_name(const MlNode* node);
const void* modml_nodevalue(const MlNode* node);
int modml_isstring(const MlNode* node);
void modml_setvalue(MlNode* node, const void* value);
void modml_setnum(MlNode* node, double v);
void modml_setcstr(MlNode* node, const char* text);

// Typed getters: look the child up by name and write *out. Each returns
// kMlGot when the value was taken, kMlDefault when the default was written
// because the child is absent, missing or out of range, and kMlWrongKind
// when the child exists with another kind (the default is written too).
inline constexpr int kMlGot = 0;
inline constexpr int kMlDefault = 1;
inline constexpr int kMlWrongKind = -1;
int modml_getu32(MlList* list, const char* name, uint32_t* out, uint32_t dflt);
int modml_geti32(MlList* list, const char* name, int32_t* out, int32_t dflt);
int modml_geti16(MlList* list, const char* name, int16_t* out, int16_t dflt);
int modml_getbyte(MlList* list, const char* name, uint8_t* out, uint8_t dflt);
int modml_getdouble(MlList* list, const char* name, double* out, double dflt);
int modml_getbool(MlList* list, const char* name, int32_t* out, int32_t dflt);
int modml_gettext(MlList* list, const char* name, const char** out, const char* dflt);
int modml_getchar(MlList* list, const char* name, char* out, char dflt);

// Vectors. A null item is never stored (the placing operations return null).
PtrVector* ptrvec_new(MlPool* pool, int32_t capacity);
MlNode* ptrvec_set(PtrVector* v, MlNode* item);
MlNode* ptrvec_insert(PtrVector* v, MlNode* item, int32_t index);
MlNode* ptrvec_get(const PtrVector* v, int32_t index);
int32_t ptrvec_count(const PtrVector* v);
MlNode* ptrvec_remove(PtrVector* v, MlNode* item);
MlNode* ptrvec_find(const PtrVector* v, const MlNode* item);
int32_t ptrvec_indexof(const PtrVector* v, const MlNode* item);
