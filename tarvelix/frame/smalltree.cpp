/*
 * Keeps records in a height-balanced binary tree and looks up attributes by sending messages to
 * objects. The tree allocates nothing: the links and balance sit in the caller's node, with the
 * key at a given byte offset. Insertion and search must use the same key length and offset for a
 * tree, since both steer by the same comparison.
 */
#include "tarvelix/frame/smalltree.h"

#include <cstring>

#include "host/msg.h"
#include "tarvelix/frame/objsend.h"

namespace {

// Length 0 means an unsigned 32-bit key compared by value; bytewise, a little-endian 256 (00 01 00
// 00) would sort before 1 (01 00 00 00).
int keyCompare(const void* a, const void* b, int32_t keyLen, int32_t keyOffset) {
  const char* ka = static_cast<const char*>(a) + keyOffset;
  const char* kb = static_cast<const char*>(b) + keyOffset;
  if (keyLen == 0) {
    uint32_t x, y;
    std::memcpy(&x, ka, sizeof x);
    std::memcpy(&y, kb, sizeof y);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  int c = std::memcmp(ka, kb, static_cast<size_t>(keyLen));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Returns q when it was linked in, or the node already holding an equal key, in which case q and
// the tree stay unchanged.
void* ztrebld(void** rootp, void* nodev, int32_t keyLen, int32_t keyOffset) {
  if (!rootp || !nodev) return nullptr;
  auto* q = static_cast<SmallTreeNode*>(nodev);
  auto* root = static_cast<SmallTreeNode*>(*rootp);
  if (!root) {
    q->left = q->right = nullptr;
    q->balance = 0;
    *rootp = q;
    return q;
  }
  // Walk down, remembering the last node with a nonzero balance (s) and
  // its parent (t).
  SmallTreeNode* t = nullptr;
  SmallTreeNode* s = root;
  SmallTreeNode* p = root;
  for (;;) {
    int c = keyCompare(q, p, keyLen, keyOffset);
    if (c == 0) return p;
    SmallTreeNode** next = c < 0 ? &p->left : &p->right;
    if (!*next) {
      q->left = q->right = nullptr;
      q->balance = 0;
      *next = q;
      break;
    }
    // Nodes below s are all balanced, so s is the lowest place where the new node can upset the
    // balance; nothing above s changes height.
    if ((*next)->balance != 0) {
      t = p;
      s = *next;
    }
    p = *next;
  }
  // Balances on the path strictly between s and q.
  const int a = keyCompare(q, s, keyLen, keyOffset) < 0 ? -1 : 1;
  SmallTreeNode* r = a < 0 ? s->left : s->right;
  for (p = r; p != q;) {
    int c = keyCompare(q, p, keyLen, keyOffset);
    if (c == 0) {
      qzInternalError("ztrebld: invalid compare");
      return nullptr;
    }
    // The balance was 0 here, so the side q went to is the new balance: -1 left, 1 right.
    p->balance = static_cast<int16_t>(c);
    p = c < 0 ? p->left : p->right;
  }
  if (s->balance == 0) {
    s->balance = static_cast<int16_t>(a);
    return q;
  }
  // q went to the shorter side of s, which evens it out.
  if (s->balance == -a) {
    s->balance = 0;
    return q;
  }
  SmallTreeNode* top;
  // Inserting 1, 2, 3 gives s = 1, r = 2 and a = 1: node 2 moves up with 1 on its left and 3 on
  // its right.
  if (r->balance == a) {  // single rotation
    if (a < 0) {
      s->left = r->right;
      r->right = s;
    } else {
      s->right = r->left;
      r->left = s;
    }
    s->balance = r->balance = 0;
    top = r;
  } else {  // double rotation through r's child on side -a
    SmallTreeNode* c;
    if (a < 0) {
      c = r->right;
      r->right = c->left;
      c->left = r;
      s->left = c->right;
      c->right = s;
    } else {
      c = r->left;
      r->left = c->right;
      c->right = r;
      s->right = c->left;
      c->left = s;
    }
    // The child c gives its two subtrees to r and s, and the one receiving the shorter subtree
    // leans away from it. If c is the new node itself, both become 0.
    s->balance = static_cast<int16_t>(c->balance == a ? -a : 0);
    r->balance = static_cast<int16_t>(c->balance == -a ? a : 0);
    c->balance = 0;
    top = c;
  }
  // Without t, s was the root, so the caller's root pointer has to change.
  if (!t)
    *rootp = top;
  else if (t->right == s)
    t->right = top;
  else
    t->left = top;
  return q;
}

void* treefind(void* const* rootp, const void* probe, int32_t keyLen, int32_t keyOffset) {
  if (!rootp || !probe) return nullptr;
  auto* p = static_cast<SmallTreeNode*>(*rootp);
  while (p) {
    int c = keyCompare(probe, p, keyLen, keyOffset);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

// The result stays zeroed when no object answers. With walkUp, an object without the attribute is
// asked for its parent, and the search goes on there.
void modobj_getattr(ObjAttr* result, void* object, HostString* attrValue, int walkUp) {
  if (!result) return;
  std::memset(result, 0, sizeof *result);
  static const char kParent[] = "^P_S_T^";
  // The step limit also ends a parent chain that loops through several objects; the next == object
  // test catches only an object that is its own parent.
  for (int step = 0; object && step < kGetAttrMaxWalk; ++step) {
    ObjAttr a[2] = {ObjAttr::Str(kOaUncoded, attrValue), ObjAttr::make(kOaUncoded, kAttrAnswer)};
    int32_t rc = objsend(object, nullptr, kMsgGetAttr, 2, a);
    if (rc == 0) {
      if (a[1].kind == kAttrAnswer) {
        if (a[1].value.p) std::memcpy(result, a[1].value.p, sizeof *result);
      } else {
        *result = a[1];
      }
      return;
    }
    // The mask drops bits 22 to 30 before the comparison; a failure other than kObjNoAnswer ends
    // the search even with walkUp.
    if ((static_cast<uint32_t>(rc) & 0x803fffffu) != kObjNoAnswer || !walkUp) return;
    ObjAttr up[2] = {ObjAttr::Text(kOaUncoded, kParent, 7), ObjAttr::make(kOaUncoded, kAttrAnswer)};
    if (objsend(object, nullptr, kMsgGetAttr, 2, up) != 0) return;
    void* next = up[1].value.p;
    if (next == object) return;
    object = next;
  }
}
