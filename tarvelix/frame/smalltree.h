// Small intrusive AVL trees over byte or 32-bit keys, and the look-up of one
// answer attribute of an output object.
//
// A tree node is the start of the caller's record; the key lies in the same
// record at the key offset given with every call. Key length 0 means an
// unsigned 32-bit key compared numerically, otherwise that many bytes
// compared bytewise. A tree is a pointer to its root (null when empty).
#pragma once
#include <cstdint>

#include "host/output.h"

struct SmallTreeNode {
  SmallTreeNode* left;
  SmallTreeNode* right;
  int16_t balance;  // -1 left-heavy, 0, +1 right-heavy
};

// Inserts node; returns it, or the node already holding an equal key (node
// is then not inserted), or null after the internal error of a tree whose
// keys no longer compare consistently.
void* ztrebld(void** root, void* node, int32_t keyLen, int32_t keyOffset);
// The node whose key equals the key of probe (a record with the key at the
// key offset), or null.
void* treefind(void* const* root, const void* probe, int32_t keyLen, int32_t keyOffset);

// Asks an output object for the attribute named by attrValue (message 175);
// with walkUp set an object that does not answer passes the question to the
// next object it names (at most kGetAttrMaxWalk steps, so a cycle ends).
// Fills the 32-byte result with the answer, or zeros when there is none.
inline constexpr int kGetAttrMaxWalk = 64;
void modobj_getattr(ObjAttr* result, void* object, HostString* attrValue, int walkUp);
