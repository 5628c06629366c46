// The sub-list getter the tree's tests read nested lists through; the
// module's readers take texts only.
#pragma once

#include "tarvelix/store/xml/doctree.h"

// The sub-list named name, or null when absent or of another kind.
inline MlList* modml_getlist(MlList* list, const char* name) {
  MlNode* n = modml_find(list, name);
  return n && n->kind == kMlList ? n->value.list : nullptr;
}
