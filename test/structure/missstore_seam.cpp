/*
 * Counts the records by walking the store's linked list once.
 */
#include "test/structure/missstore_seam.h"

int32_t missstore_count(const MissStore* s) {
  int32_t n = 0;
  for (const MissObsRecord* r = missstore_first(s); r; r = r->next) ++n;
  return n;
}
