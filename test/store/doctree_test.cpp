// The ML document tree: look-ups by name and position, the typed getters'
// ranges and kind checks, and the vector's placement and growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/missing.h"
#include "tarvelix/store/xml/doctree.h"
#include "test/store/doctree_seam.h"

TEST(MlTree, LooksUpByNameAndPosition) {
  MlPool pool;
  MlList* l = modml_newlist(&pool);
  ASSERT_NE(l, nullptr);
  MlNode* a = modml_addnum(l, "Value", 1.0);
  MlNode* b = modml_addnum(l, "Value", 2.0);
  modml_addstr(l, "Other", "x");
  EXPECT_EQ(modml_count(l), 3);
  EXPECT_EQ(modml_find(l, "Value"), b);  // the last one added under the name
  EXPECT_EQ(modml_child(l, 0), a);
  EXPECT_EQ(modml_child(l, 1), b);
  EXPECT_EQ(modml_getpos(b), 1);
  MlNode* past = modml_child(l, 3);
  ASSERT_NE(past, nullptr);
  EXPECT_EQ(int0get(past), kMlEmpty);
  EXPECT_EQ(modml_child(l, -1), nullptr);
  EXPECT_EQ(int0get(modml_find(l, "value")), kMlEmpty);  // case counts
  EXPECT_EQ(modml_count(nullptr), -1);
  EXPECT_EQ(modml_find(nullptr, "Value"), nullptr);
}

TEST(MlTree, NumericGettersTakeOnlyNumbersInRange) {
  MlPool pool;
  MlList* l = modml_newlist(&pool);
  modml_addnum(l, "zero", 0.0);
  modml_addnum(l, "b255", 255.9);
  modml_addnum(l, "b256", 256.0);
  modml_addnum(l, "big", 40000.0);
  modml_addnum(l, "neg", -3.7);
  modml_addnum(l, "miss", kMissing);
  modml_addnum(l, "huge", 4294967296.0);
  modml_addstr(l, "text", "12");
  modml_addstr(l, "empty", "");

  uint8_t by = 0;
  EXPECT_EQ(modml_getbyte(l, "zero", &by, 7), kMlDefault);
  EXPECT_EQ(by, 7);
  EXPECT_EQ(modml_getbyte(l, "b255", &by, 7), kMlGot);
  EXPECT_EQ(by, 255);
  EXPECT_EQ(modml_getbyte(l, "b256", &by, 7), kMlDefault);
  EXPECT_EQ(by, 7);

  int16_t s = 0;
  EXPECT_EQ(modml_geti16(l, "big", &s, 9), kMlDefault);
  EXPECT_EQ(s, 9);
  EXPECT_EQ(modml_geti16(l, "neg", &s, 9), kMlGot);
  EXPECT_EQ(s, -3);

  int32_t i = 0;
  EXPECT_EQ(modml_geti32(l, "huge", &i, 4), kMlDefault);
  EXPECT_EQ(i, 4);
  uint32_t u = 0;
  EXPECT_EQ(modml_getu32(l, "huge", &u, 4), kMlDefault);
  EXPECT_EQ(modml_getu32(l, "neg", &u, 4), kMlDefault);

  double d = 0;
  EXPECT_EQ(modml_getdouble(l, "miss", &d, 1.5), kMlDefault);
  EXPECT_EQ(d, 1.5);

  int32_t flag = 0;
  EXPECT_EQ(modml_getbool(l, "absent", &flag, 5), kMlDefault);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(modml_getbool(l, "zero", &flag, 5), kMlGot);
  EXPECT_EQ(flag, 0);

  // a text where a number is expected is never read as a double
  EXPECT_EQ(modml_getdouble(l, "text", &d, 2.5), kMlWrongKind);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(modml_geti32(l, "text", &i, 3), kMlWrongKind);
  EXPECT_EQ(i, 3);

  const char* t = nullptr;
  EXPECT_EQ(modml_gettext(l, "empty", &t, "dflt"), kMlDefault);
  EXPECT_STREQ(t, "dflt");
  // a number where a text is expected is never read as a pointer
  EXPECT_EQ(modml_gettext(l, "b255", &t, "dflt"), kMlWrongKind);
  EXPECT_STREQ(t, "dflt");
  char c = 0;
  EXPECT_EQ(modml_getchar(l, "text", &c, 'z'), kMlGot);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(modml_getchar(l, "big", &c, 'z'), kMlWrongKind);
  EXPECT_EQ(c, 'z');

  // any getter on a null list writes its default
  EXPECT_EQ(modml_getdouble(nullptr, "x", &d, 8.0), kMlDefault);
  EXPECT_EQ(d, 8.0);
  EXPECT_EQ(modml_gettext(nullptr, "x", &t, "n"), kMlDefault);
  EXPECT_STREQ(t, "n");
  EXPECT_EQ(modml_getlist(l, "text"), nullptr);
}

TEST(MlTree, VectorGrowsByMultiplesAndKeepsPositions) {
  MlPool pool;
  PtrVector* v = ptrvec_new(&pool, 0);
  ASSERT_NE(v, nullptr);
  const int32_t expectCap[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  for (int k = 0; k < 9; ++k) {
    MlNode* n = modml_newnode(&pool, "x", -1, nullptr, kMlList);
    ASSERT_EQ(ptrvec_set(v, n), n);
    EXPECT_EQ(v->capacity, expectCap[k]) << k;
    EXPECT_EQ(n->position, k);
  }

  PtrVector* w = ptrvec_new(&pool, 4);
  double five = 5;
  MlNode* p5 = modml_newnode(&pool, "p", 5, &five, kMlNumber);
  ASSERT_EQ(ptrvec_set(w, p5), p5);
  EXPECT_EQ(w->count, 6);
  EXPECT_EQ(w->capacity, 8);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(ptrvec_get(w, k), nullptr);
  EXPECT_EQ(ptrvec_get(w, 5), p5);

  // insert before and remove: positions follow the indexes
  MlNode* first = modml_newnode(&pool, "f", -1, nullptr, kMlList);
  ASSERT_EQ(ptrvec_insert(v, first, 0), first);
  for (int k = 0; k < ptrvec_count(v); ++k) EXPECT_EQ(ptrvec_get(v, k)->position, k);
  ASSERT_EQ(ptrvec_remove(v, first), first);
  EXPECT_EQ(first->position, -1);
  for (int k = 0; k < ptrvec_count(v); ++k) EXPECT_EQ(ptrvec_get(v, k)->position, k);
  EXPECT_EQ(ptrvec_count(v), 9);
  EXPECT_EQ(ptrvec_get(v, 9), nullptr);

  // strings match by text
  MlNode* s1 = modml_newnode(&pool, "s", -1, "abc", kMlString);
  ptrvec_set(v, s1);
  MlNode* probe = modml_newnode(&pool, "q", -1, "abc", kMlString);
  EXPECT_EQ(ptrvec_indexof(v, probe), 9);
}

TEST(MlTree, RefusedGrowthLeavesTheVectorUsable) {
  // a pool too small for the grown array: the vector keeps its items
  MlPool pool(2048);
  PtrVector* v = ptrvec_new(&pool, 1);
  ASSERT_NE(v, nullptr);
  MlNode* n = modml_newnode(&pool, "x", -1, nullptr, kMlList);
  ASSERT_EQ(ptrvec_set(v, n), n);
  MlNode* far = modml_newnode(&pool, "y", 100000, nullptr, kMlList);
  EXPECT_EQ(ptrvec_set(v, far), nullptr);
  EXPECT_EQ(v->count, 1);
  EXPECT_EQ(v->capacity, 1);
  EXPECT_EQ(ptrvec_get(v, 0), n);
  // a position past the most a vector holds is refused outright
  MlPool big;
  PtrVector* w = ptrvec_new(&big, 1);
  MlNode* huge = modml_newnode(&big, "h", kPtrVecMaxItems, nullptr, kMlList);
  EXPECT_EQ(ptrvec_set(w, huge), nullptr);
  EXPECT_EQ(w->count, 0);
  EXPECT_EQ(ptrvec_set(w, nullptr), nullptr);
}

TEST(MlTree, PoolLimitIsHeld) {
  MlPool pool(1 << 20);
  size_t got = 0;
  while (pool.alloc(1000)) got += 1000;
  EXPECT_LE(pool.used(), size_t(1) << 20);
  EXPECT_GT(got, size_t(900000));
  pool.reset();
  EXPECT_EQ(pool.used(), 0u);
  EXPECT_NE(pool.alloc(10), nullptr);
}

// A node's name and kind as the readers of a stored document ask them, a
// counted text set from a C text, and a vector's search: by the node's own
// position first, else by the matching of ptrvec_indexof.
TEST(MlTree, NodeNamesKindsTextsAndVectorSearch) {
  MlPool pool;
  MlList* l = modml_newlist(&pool);
  MlNode* s = modml_addstr(l, "Label", "abc");
  MlNode* n = modml_addnum(l, "Count", 4.0);
  const MlText t0{4, 3, "old"};
  MlNode* c = modml_addcstr(l, "Text", &t0);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(c, nullptr);
  const MlText* name = modml_name(n);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name->ptr, (size_t)name->length), "Count");
  EXPECT_EQ(modml_name(nullptr), nullptr);
  EXPECT_EQ(modml_isstring(s), 1);
  EXPECT_EQ(modml_isstring(n), 0);
  EXPECT_EQ(modml_isstring(nullptr), 0);

  modml_setcstr(c, "a longer text");
  EXPECT_EQ(c->value.cstr.length, 13);
  EXPECT_EQ(c->value.cstr.size, 14);
  EXPECT_STREQ(c->value.cstr.ptr, "a longer text");
  modml_setcstr(c, nullptr);
  EXPECT_EQ(c->value.cstr.length, 0);
  modml_setcstr(n, "not a text node");  // another kind is left alone
  EXPECT_EQ(n->value.num, 4.0);

  EXPECT_EQ(ptrvec_find(l->items, n), n);
  EXPECT_EQ(ptrvec_find(l->items, nullptr), nullptr);
  EXPECT_EQ(ptrvec_find(nullptr, n), nullptr);
  MlNode other = *n;  // a copy outside the vector: found through the matching
  other.position = -1;
  EXPECT_EQ(ptrvec_find(l->items, &other), ptrvec_get(l->items, ptrvec_indexof(l->items, &other)));
}
