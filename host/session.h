// Session services of the host: named anchors, keys with destructors and
// slots that live until the host session ends.
//
// A slot holds one pointer of the module's. It is made under a key, and the
// key's destructor runs for the slot when the slot is deleted or when the
// session ends (every slot still alive, the newest first). An anchor names
// a slot, so that later calls in the same session find it again. Slot ids
// carry a page number in their upper 16 bits and an index in their lower
// 16 bits; 0 is never a slot.
//
// Every call returns a negative status on failure; qzSessionAnchorGet
// answers kSessionNoAnchor when the name has no anchor.
#pragma once
#include <cstdint>
#include "host/context.h"

struct HostAnchors;  // the anchor table of the host session, the host's

using SessionSlotDestructor = void (*)(HostAnchors* anchors, int32_t slot);

struct HostSession {
  HostAnchors* anchors;
  // mode 2: look up; slot and second out.
  int32_t (*anchorGet)(HostAnchors* a, int32_t mode, const char* name, int32_t len, int32_t* slot, int32_t* second);
  // mode 1: name the slot (a later set of the same name replaces it).
  int32_t (*anchorSet)(HostAnchors* a, int32_t mode, const char* name, int32_t len, int32_t slot);
  int32_t (*keyCreate)(SessionSlotDestructor destructor, int32_t* key, HostAnchors* a, void* moduleArg);
  int32_t (*slotCreate)(HostAnchors* a, int32_t* slot, void* value, int32_t key);
  int32_t (*slotSet)(HostAnchors* a, int32_t slot, void* value);
  int32_t (*slotGet)(HostAnchors* a, int32_t slot, void** value);
  // Runs the key's destructor for the slot, then forgets the slot and every
  // anchor that names it.
  int32_t (*slotDelete)(HostAnchors* a, int32_t slot);
};

inline constexpr int32_t kSessionNoAnchor = (int32_t)0x80008026u;
inline constexpr int32_t kSessionNoService = (int32_t)0x80008027u;
inline constexpr int32_t kSessionBadSlot = (int32_t)0x80008028u;

inline const HostSession* qzSession() {
  const HostContext* c = qzContext();
  return c ? c->session : nullptr;
}
inline HostAnchors* qzSessionAnchors() {
  const HostSession* s = qzSession();
  return s ? s->anchors : nullptr;
}
inline int32_t qzSessionAnchorGet(HostAnchors* a, int32_t mode, const char* name, int32_t len, int32_t* slot,
                                  int32_t* second) {
  const HostSession* s = qzSession();
  return s ? s->anchorGet(a, mode, name, len, slot, second) : kSessionNoService;
}
inline int32_t qzSessionAnchorSet(HostAnchors* a, int32_t mode, const char* name, int32_t len, int32_t slot) {
  const HostSession* s = qzSession();
  return s ? s->anchorSet(a, mode, name, len, slot) : kSessionNoService;
}
inline int32_t qzSessionKeyCreate(SessionSlotDestructor d, int32_t* key, HostAnchors* a, void* moduleArg) {
  const HostSession* s = qzSession();
  return s ? s->keyCreate(d, key, a, moduleArg) : kSessionNoService;
}
inline int32_t qzSessionSlotCreate(HostAnchors* a, int32_t* slot, void* value, int32_t key) {
  const HostSession* s = qzSession();
  return s ? s->slotCreate(a, slot, value, key) : kSessionNoService;
}
inline int32_t qzSessionSlotSet(HostAnchors* a, int32_t slot, void* value) {
  const HostSession* s = qzSession();
  return s ? s->slotSet(a, slot, value) : kSessionNoService;
}
inline int32_t qzSessionSlotGet(HostAnchors* a, int32_t slot, void** value) {
  const HostSession* s = qzSession();
  return s ? s->slotGet(a, slot, value) : kSessionNoService;
}
inline int32_t qzSessionSlotDelete(HostAnchors* a, int32_t slot) {
  const HostSession* s = qzSession();
  return s ? s->slotDelete(a, slot) : kSessionNoService;
}
