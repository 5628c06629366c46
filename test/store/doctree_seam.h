// Document-tree operations the module no longer has (its readers take
// texts only and never remove a child): the numeric and list getters, the
// position and value of a node, and search and removal in a vector. The
// tree's tests keep them as the seam they read and edit trees through.
#pragma once
#include <cstdint>
#include <cstring>

#include "host/missing.h"
#include "tarvelix/store/xml/doctree.h"

// The child and its kind check for the numeric getters: the number, or
// null with *status set.
inline const MlNode* numberChild(MlList* list, const char* name, int* status) {
  MlNode* n = modml_find(list, name);
  if (!n || n->kind == kMlEmpty) {
    *status = kMlDefault;
    return nullptr;
  }
  if (n->kind != kMlNumber) {
    *status = kMlWrongKind;
    return nullptr;
  }
  if (ismissing(n->value.num)) {
    *status = kMlDefault;
    return nullptr;
  }
  *status = kMlGot;
  return n;
}

inline int32_t modml_getpos(const MlNode* node) { return node ? node->position : -1; }

inline const void* modml_nodevalue(const MlNode* node) {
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

inline int modml_getu32(MlList* list, const char* name, uint32_t* out, uint32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num >= 0.0 && n->value.num <= 4294967295.0) {
    *out = static_cast<uint32_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

inline int modml_geti32(MlList* list, const char* name, int32_t* out, int32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num >= -2147483648.0 && n->value.num <= 2147483647.0) {
    *out = static_cast<int32_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

inline int modml_geti16(MlList* list, const char* name, int16_t* out, int16_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num >= -32768.0 && n->value.num <= 32767.0) {
    *out = static_cast<int16_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

inline int modml_getbyte(MlList* list, const char* name, uint8_t* out, uint8_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  if (n && n->value.num > 0.0 && n->value.num < 256.0) {
    *out = static_cast<uint8_t>(n->value.num);
    return kMlGot;
  }
  *out = dflt;
  return n ? kMlDefault : st;
}

inline int modml_getdouble(MlList* list, const char* name, double* out, double dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  *out = n ? n->value.num : dflt;
  return st;
}

inline int modml_getbool(MlList* list, const char* name, int32_t* out, int32_t dflt) {
  int st;
  const MlNode* n = numberChild(list, name, &st);
  *out = n ? (n->value.num != 0.0 ? 1 : 0) : (dflt != 0 ? 1 : 0);
  return st;
}

inline int modml_getchar(MlList* list, const char* name, char* out, char dflt) {
  const char* t = nullptr;
  const int st = modml_gettext(list, name, &t, nullptr);
  *out = t ? t[0] : dflt;
  return st;
}

inline MlList* modml_getlist(MlList* list, const char* name) {
  MlNode* n = modml_find(list, name);
  return n && n->kind == kMlList ? n->value.list : nullptr;
}

inline bool matches(const MlNode* stored, const MlNode* item) {
  if (!stored || !item) return false;
  if (item->kind == kMlString) {
    if (stored->kind != kMlString) return false;
    const char* a = stored->value.str ? stored->value.str : "";
    const char* b = item->value.str ? item->value.str : "";
    return std::strcmp(a, b) == 0;
  }
  return stored->kind != kMlString && modml_nodevalue(stored) == modml_nodevalue(item);
}

inline int32_t ptrvec_indexof(const PtrVector* v, const MlNode* item) {
  if (!v || !v->items || !item) return -1;
  for (int32_t i = 0; i < v->count; ++i)
    if (v->items[i] == item || matches(v->items[i], item)) return i;
  return -1;
}

inline MlNode* ptrvec_remove(PtrVector* v, MlNode* item) {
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
  v->items[v->count - 1] = nullptr;
  --v->count;
  if (out) out->position = -1;
  return out;
}
