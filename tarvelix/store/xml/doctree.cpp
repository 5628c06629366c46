// The ML document tree: nodes, lists with a name index, vectors of nodes and
// the typed getters.
#include "tarvelix/store/xml/doctree.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/missing.h"

// ------------------------------------------------------------------ pool

struct MlPool::Chunk {
  // Chunks are linked newest first; only the head one is ever filled further.
  Chunk* next;
  size_t size;  // bytes after the header
  size_t used;
};

namespace {
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kChunkBytes = 64 * 1024;
// Rounds up to the next multiple of kAlign, which must be a power of two for the mask to work.
// With an alignment of 16: 1 gives 16, 16 stays 16, 17 gives 32.
size_t roundUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
// Room for the three fields of Chunk, rounded up so that the first block behind the header is
// aligned as well: with 8-byte pointers and an alignment of 16, 24 becomes 32.
constexpr size_t kHeader = (sizeof(void*) * 3 + kAlign - 1) & ~(kAlign - 1);
}  // namespace

MlPool::MlPool(size_t limitBytes) : limit_(limitBytes) {}
MlPool::~MlPool() { reset(); }

// Every node, list, vector and copied text from this pool dangles afterwards. The pool itself can
// be used again, since it is back in its initial state with the same limit.
void MlPool::reset() {
  while (chunks_) {
    Chunk* n = chunks_->next;
    std::free(chunks_);
    chunks_ = n;
  }
  used_ = 0;
}

void* MlPool::alloc(size_t n) {
  // An empty request still takes one aligned unit, so null means failure and nothing else.
  if (n == 0) n = 1;
  // Checked before rounding, so that neither roundUp nor the sums with kHeader and used_ can wrap
  // around.
  if (n > (size_t(1) << 40)) return nullptr;
  n = roundUp(n);
  // Only the head chunk is tried. When it is too full, its remaining bytes stay unused until
  // reset. Nothing in the pool changes before the new chunk has been obtained, so a failed call
  // leaves it as it was.
  if (!chunks_ || chunks_->size - chunks_->used < n) {
    size_t sz = n > kChunkBytes ? n : kChunkBytes;
    // The limit counts whole chunks with their headers, not the bytes handed out. With a limit of
    // 100000 and a 32-byte header, the first chunk takes 65568; a second full one would pass the
    // limit, but a request of 1000 gets a chunk of 1008 and brings the total to 66608.
    if (limit_ && used_ + sz + kHeader > limit_) {
      // a last chunk of exactly what is asked, when that still fits
      sz = n;
      if (used_ + sz + kHeader > limit_) return nullptr;
    }
    void* raw = std::malloc(kHeader + sz);
    if (!raw) return nullptr;
    Chunk* c = static_cast<Chunk*>(raw);
    c->next = chunks_;
    c->size = sz;
    c->used = 0;
    chunks_ = c;
    used_ += kHeader + sz;
  }
  char* p = reinterpret_cast<char*>(chunks_) + kHeader + chunks_->used;
  chunks_->used += n;
  // The callers build on the zeros: a new list has empty buckets, a new vector a count of 0 and
  // null slots, a new node a zero value.
  std::memset(p, 0, n);
  return p;
}

char* MlPool::copyText(const char* text, size_t n) {
  // Refused here already, because n + 1 would wrap to 0 for the largest n.
  if (n >= (size_t(1) << 40)) return nullptr;
  char* p = static_cast<char*>(alloc(n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, text, n);
  p[n] = 0;
  return p;
}

// ------------------------------------------------------------------ index

struct MlIndexEntry {
  MlIndexEntry* next;
  MlNode* node;
};

namespace {

// Bucket number of a name. Bytes are taken as unsigned, so that names with bytes above 127 land in
// the same bucket whether or not char is signed.
uint32_t nameHash(const char* p, int64_t n) {
  uint32_t h = 2166136261u;
  for (int64_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h % kMlIndexBuckets;
}

bool sameName(const MlText& a, const char* p, int64_t n) {
  return a.length == n && (n == 0 || std::memcmp(a.ptr, p, static_cast<size_t>(n)) == 0);
}

// Enters node under its name; a node already indexed under the name is
// replaced. A failed allocation leaves the node reachable by position only.
void indexInsert(MlList* list, MlNode* node) {
  uint32_t b = nameHash(node->name.ptr, node->name.length);
  for (MlIndexEntry* e = list->buckets[b]; e; e = e->next) {
    if (sameName(e->node->name, node->name.ptr, node->name.length)) {
      e->node = node;
      return;
    }
  }
  auto* e = static_cast<MlIndexEntry*>(list->pool->alloc(sizeof(MlIndexEntry)));
  if (!e) return;
  e->node = node;
  e->next = list->buckets[b];
  list->buckets[b] = e;
}

MlNode* addNode(MlList* list, const char* name, const void* value, uint32_t kind) {
  if (!list) return nullptr;
  // Position -1 makes ptrvec_set append, which keeps children in the order they were added.
  MlNode* n = modml_newnode(list->pool, name, -1, value, kind);
  if (!n) return nullptr;
  // The vector comes before the index, so a node that could not be placed is never found by name.
  if (!ptrvec_set(list->items, n)) return nullptr;
  indexInsert(list, n);
  return n;
}

bool nodeMissing(double v) { return ismissing(v); }

// The child and its kind check for the numeric getters: the number, or
// null with *status set.
const MlNode* numberChild(MlList* list, const char* name, int* status) {
  MlNode* n = modml_find(list, name);
  // Null comes from a null list, or from a failed look-up when the pool has no room for the empty
  // node; both count as absent.
  if (!n || n->kind == kMlEmpty) {
    *status = kMlDefault;
    return nullptr;
  }
  // The kind must be settled before num is read, since the value is a union.
  if (n->kind != kMlNumber) {
    *status = kMlWrongKind;
    return nullptr;
  }
  if (nodeMissing(n->value.num)) {
    *status = kMlDefault;
    return nullptr;
  }
  *status = kMlGot;
  return n;
}

// The text of a string or counted-string child, or null with *status set.
const char* textChild(MlList* list, const char* name, int* status) {
  MlNode* n = modml_find(list, name);
  if (!n || n->kind == kMlEmpty) {
    *status = kMlDefault;
    return nullptr;
  }
  const char* t = nullptr;
  if (n->kind == kMlString)
    t = n->value.str;
  else if (n->kind == kMlCString)
    t = n->value.cstr.ptr;
  else {
    *status = kMlWrongKind;
    return nullptr;
  }
  // An empty text counts as absent, so a getter yields its default for it. The check reads the
  // first byte, and the length of a counted string is not passed on to the caller.
  if (!t || !*t) {
    *status = kMlDefault;
    return nullptr;
  }
  *status = kMlGot;
  return t;
}

}  // namespace

// ------------------------------------------------------------------ nodes

MlNode* modml_newnode(MlPool* pool, const char* name, int32_t position, const void* value, uint32_t kind) {
  if (!pool) return nullptr;
  auto* n = static_cast<MlNode*>(pool->alloc(sizeof(MlNode)));
  if (!n) return nullptr;
  n->kind = kind;
  n->position = position;
  n->name.ptr = name ? name : "";
  n->name.length = static_cast<int64_t>(std::strlen(n->name.ptr));
  n->name.size = n->name.length;
  switch (kind) {
    case kMlNumber:
      // A null value leaves the zero from the pool.
      if (value) n->value.num = *static_cast<const double*>(value);
      break;
    case kMlCString:
      if (value) n->value.cstr = *static_cast<const MlText*>(value);
      break;
    case kMlString:
      n->value.str = static_cast<const char*>(value);
      break;
    case kMlList:
      n->value.list = static_cast<MlList*>(const_cast<void*>(value));
      break;
    default:
      break;
  }
  return n;
}

MlNode* modml_nullnode(MlPool* pool, uint32_t kind) { return modml_newnode(pool, nullptr, -1, nullptr, kind); }

MlList* modml_newlist(MlPool* pool) {
  if (!pool) return nullptr;
  auto* l = static_cast<MlList*>(pool->alloc(sizeof(MlList)));
  if (!l) return nullptr;
  l->pool = pool;
  l->items = ptrvec_new(pool, 1);
  if (!l->items) return nullptr;
  return l;
}

MlNode* modml_addnum(MlList* list, const char* name, double v) { return addNode(list, name, &v, kMlNumber); }
MlNode* modml_addstr(MlList* list, const char* name, const char* text) { return addNode(list, name, text, kMlString); }
MlNode* modml_addcstr(MlList* list, const char* name, const MlText* text) {
  return addNode(list, name, text, kMlCString);
}
MlNode* modml_addlist(MlList* list, const char* name, MlList* child) { return addNode(list, name, child, kMlList); }

MlNode* modml_child(MlList* list, int32_t index) {
  if (!list || index < 0) return nullptr;
  // Each such miss takes a fresh empty node from the pool, so the result is null when the pool is
  // exhausted. The same holds for a gap in the vector below and for a failed modml_find.
  if (index >= ptrvec_count(list->items)) return modml_nullnode(list->pool, kMlEmpty);
  MlNode* n = ptrvec_get(list->items, index);
  return n ? n : modml_nullnode(list->pool, kMlEmpty);
}

MlNode* modml_find(MlList* list, const char* name) {
  if (!list) return nullptr;
  const char* p = name ? name : "";
  int64_t len = static_cast<int64_t>(std::strlen(p));
  for (MlIndexEntry* e = list->buckets[nameHash(p, len)]; e; e = e->next)
    if (sameName(e->node->name, p, len)) return e->node;
  return modml_nullnode(list->pool, kMlEmpty);
}

int32_t modml_count(const MlList* list) { return list ? ptrvec_count(list->items) : -1; }
uint32_t int0get(const MlNode* node) { return node ? node->kind : 0; }
int32_t modml_getpos(const MlNode* node) { return node ? node->position : -1; }
const MlText* modml_name(const MlNode* node) { return node ? &node->name : nullptr; }

// Mirror of modml_newnode: numbers and counted strings give an address inside the node, strings
// and lists the stored pointer. The result has to be cast according to the node's kind.
const void* modml_nodevalue(const MlNode* node) {
  if (!node) return nullptr;
  switch (node->kind) {
    case kMlNumber:
      return &node->value.num;
    case kMlCString:
      return &node->value.cstr;
    case kMlString:
      return node->value.str;
    case kMlList:
      return node->value.list;
    default:
      return nullptr;
  }
}

int modml_isstring(const MlNode* node) { return node && node->kind == kMlString ? 1 : 0; }

// The kind never changes. A null value leaves a number or counted string as it is, but clears a
// string or list pointer.
void modml_setvalue(MlNode* node, const void* value) {
  if (!node) return;
  switch (node->kind) {
    case kMlNumber:
      if (value) node->value.num = *static_cast<const double*>(value);
      break;
    case kMlCString:
      if (value) node->value.cstr = *static_cast<const MlText*>(value);
      break;
    case kMlString:
      node->value.str = static_cast<const char*>(value);
      break;
    case kMlList:
      node->value.list = static_cast<MlList*>(const_cast<void*>(value));
      break;
    default:
      break;
  }
}

void modml_setnum(MlNode* node, double v) {
  if (node && node->kind == kMlNumber) node->value.num = v;
}

// The node refers to the caller's text, which must outlive it. Null gives length 0 and a null
// pointer, which the text getters treat as absent.
void modml_setcstr(MlNode* node, const char* text) {
  if (!node || node->kind != kMlCString) return;
  int64_t len = text ? static_cast<int64_t>(std::strlen(text)) : 0;
  node->value.cstr.length = len;
  node->value.cstr.size = len + 1;
  node->value.cstr.ptr = text;
}

// ------------------------------------------------------------------ getters

int modml_getu32(MlList* list, const char* name, uint32_t* out, uint32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  // The range is tested before the cast, because converting a double that does not fit is
  // undefined. Fractions are cut off: 7.9 gives 7, while -0.5 fails the test and gives the
  // default.
  if (n && n->value.num >= 0.0 && n->value.num <= 4294967295.0) {
    *out = static_cast<uint32_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  // A non-null n here means a number out of range; otherwise numberChild has already said why
  // there is none.
  return n ? kMlDefault : st;
}

int modml_geti32(MlList* list, const char* name, int32_t* out, int32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  // Cut toward zero like the unsigned getter, but negative fractions pass: -0.5 gives 0.
  if (n && n->value.num >= -2147483648.0 && n->value.num <= 2147483647.0) {
    *out = static_cast<int32_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

int modml_geti16(MlList* list, const char* name, int16_t* out, int16_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num >= -32768.0 && n->value.num <= 32767.0) {
    *out = static_cast<int16_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

int modml_getbyte(MlList* list, const char* name, uint8_t* out, uint8_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num > 0.0 && n->value.num < 256.0) {
    *out = static_cast<uint8_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

int modml_getdouble(MlList* list, const char* name, double* out, double dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  *out = n ? n->value.num : dflt;
  return st;
}

// The result is exactly 0 or 1, for the default too: a dflt of 5 is written as 1.
int modml_getbool(MlList* list, const char* name, int32_t* out, int32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  *out = n ? (n->value.num != 0.0 ? 1 : 0) : (dflt != 0 ? 1 : 0);
  return st;
}

int modml_gettext(MlList* list, const char* name, const char** out, const char* dflt) {
  int st;
  const char* t = textChild(list, name, &st);
  *out = t ? t : dflt;
  return st;
}

// When the status is kMlGot the character is never NUL, as textChild rejects an empty text.
int modml_getchar(MlList* list, const char* name, char* out, char dflt) {
  int st;
  const char* t = textChild(list, name, &st);
  *out = t ? t[0] : dflt;
  return st;
}

// ------------------------------------------------------------------ vectors

PtrVector* ptrvec_new(MlPool* pool, int32_t capacity) {
  if (!pool) return nullptr;
  // At least 1, because ptrvec_insert grows by adding the capacity to itself; with 0 that loop
  // would not end.
  if (capacity < 1) capacity = 1;
  if (capacity > kPtrVecMaxItems) return nullptr;
  auto* v = static_cast<PtrVector*>(pool->alloc(sizeof(PtrVector)));
  if (!v) return nullptr;
  v->items = static_cast<MlNode**>(pool->alloc(sizeof(MlNode*) * static_cast<size_t>(capacity)));
  if (!v->items) return nullptr;
  v->capacity = capacity;
  v->pool = pool;
  return v;
}

// Puts item at index, or at the end when index is negative, and moves later items up by one. An
// index past the count leaves null gaps: index 5 in a vector of 2 gives a count of 6 with slots 2
// to 4 null, so readers must expect null entries.
MlNode* ptrvec_insert(PtrVector* v, MlNode* item, int32_t index) {
  if (!v || !v->items || !item) return nullptr;
  int32_t c = v->count;
  int32_t p = index < 0 ? c : index;
  // Also keeps p + 1 and c + 1 below from overflowing.
  if (p >= kPtrVecMaxItems || c >= kPtrVecMaxItems) return nullptr;
  int32_t newCount = p > c ? p + 1 : c + 1;
  if (newCount > v->capacity) {
    // the smallest multiple of the capacity above the highest index used;
    // on failure the vector stays as it was
    int64_t cap = v->capacity;
    while (cap < newCount) cap += v->capacity;
    if (cap > kPtrVecMaxItems) cap = kPtrVecMaxItems;
    auto* grown = static_cast<MlNode**>(v->pool->alloc(sizeof(MlNode*) * static_cast<size_t>(cap)));
    if (!grown) return nullptr;
    // The slots behind the copied ones are zero from the pool. The old array is not freed; it
    // stays in the pool until reset.
    std::memcpy(grown, v->items, sizeof(MlNode*) * static_cast<size_t>(c));
    v->items = grown;
    v->capacity = static_cast<int32_t>(cap);
  }
  if (p < c) {
    // Runs from the end downward, so that no pointer is overwritten before it has been moved, and
    // renumbers each moved item to keep position equal to index.
    for (int32_t i = c; i > p; --i) {
      v->items[i] = v->items[i - 1];
      if (v->items[i]) v->items[i]->position = i;
    }
  }
  v->items[p] = item;
  item->position = p;
  v->count = newCount;
  return item;
}

// A node with a position goes to that index, pushing back what is there; one without is appended.
MlNode* ptrvec_set(PtrVector* v, MlNode* item) {
  return ptrvec_insert(v, item, item && item->position >= 0 ? item->position : -1);
}

MlNode* ptrvec_get(const PtrVector* v, int32_t index) {
  if (!v || !v->items || index < 0 || index >= v->count) return nullptr;
  return v->items[index];
}

int32_t ptrvec_count(const PtrVector* v) { return v ? v->count : 0; }

namespace {
// Strings match by their text, null being the same as empty. Other kinds compare the pointer from
// modml_nodevalue: two list nodes match when they share one MlList, but two separate number nodes
// do not match even with equal numbers.
bool matches(const MlNode* stored, const MlNode* item) {
  if (!stored || !item) return false;
  if (item->kind == kMlString) {
    if (stored->kind != kMlString) return false;
    const char* a = stored->value.str ? stored->value.str : "";
    const char* b = item->value.str ? item->value.str : "";
    return std::strcmp(a, b) == 0;
  }
  return stored->kind != kMlString && modml_nodevalue(stored) == modml_nodevalue(item);
}
}  // namespace

// The first hit wins, so a string node with the same text earlier in the vector is reported before
// item itself.
int32_t ptrvec_indexof(const PtrVector* v, const MlNode* item) {
  if (!v || !v->items || !item) return -1;
  for (int32_t i = 0; i < v->count; ++i)
    if (v->items[i] == item || matches(v->items[i], item)) return i;
  return -1;
}

MlNode* ptrvec_find(const PtrVector* v, const MlNode* item) {
  if (!v || !v->items || !item) return nullptr;
  // A position in range decides alone: the entry there is returned without being compared with
  // item, and it may be a null gap.
  if (item->position >= 0 && item->position < v->count) return v->items[item->position];
  int32_t i = ptrvec_indexof(v, item);
  return i < 0 ? nullptr : v->items[i];
}

// Takes out the entry at item's position, or the first match when item has none, and returns the
// stored node, which need not be item. Removing index 1 of 4 moves 2 to 1 and 3 to 2, clears slot
// 3 and leaves a count of 3.
MlNode* ptrvec_remove(PtrVector* v, MlNode* item) {
  if (!v || !v->items || !item) return nullptr;
  int32_t i;
  if (item->position >= 0) {
    if (item->position >= v->count) return nullptr;
    i = item->position;
  } else {
    i = ptrvec_indexof(v, item);
    if (i < 0) return nullptr;
  }
  MlNode* out = v->items[i];
  for (int32_t k = i; k + 1 < v->count; ++k) {
    v->items[k] = v->items[k + 1];
    if (v->items[k]) v->items[k]->position = k;
  }
  // Slots at or past the count must be null, as ptrvec_insert does not clear the gaps it creates.
  v->items[v->count - 1] = nullptr;
  --v->count;
  // Marks the node as being in no vector, so a later ptrvec_set appends it. Its memory stays with
  // the pool.
  if (out) out->position = -1;
  return out;
}
