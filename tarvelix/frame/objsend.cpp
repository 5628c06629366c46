/*
 * Finds a message's handler by masking the id into each class's buckets, derived class before
 * parent; with a class given, object may be null.
 */
#include "tarvelix/frame/objsend.h"

int32_t objsend(void* object, const ObjClass* cls, uint32_t id, int32_t count, ObjAttr* attrs) {
  if (!cls) {
    if (!object) return kObjNoHandler;
    cls = static_cast<const ObjHeader*>(object)->cls;
  }
  for (; cls; cls = cls->parent) {
    if (!cls->buckets) continue;
    for (const ObjMsgEntry* e = cls->buckets[id & cls->mask]; e; e = e->next)
      if (e->id == id) return e->method.handler(object, e->context, e->method.value, count, attrs);
  }
  return kObjNoHandler;
}
