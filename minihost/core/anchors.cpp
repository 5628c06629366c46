// Session anchors, keys and slots of the stand-in host. A slot keeps a
// pointer of the module's until it is deleted or the session ends; then
// its key's destructor runs for it.
#include <map>
#include <string>
#include <vector>

#include "host/session.h"
#include "minihost/core/host.h"

struct HostAnchors {
  struct Key {
    SessionSlotDestructor destructor;
    void* moduleArg;
  };
  struct Slot {
    void* value;
    int32_t key;
    uint64_t made;  // creation order, for the session's end
  };
  std::vector<Key> keys;                 // key k is keys[k - 1]
  std::map<int32_t, Slot> slots;
  std::map<std::string, int32_t> names;  // upper-case anchor name -> slot
  int32_t nextIndex = 0;
  uint64_t made = 0;
};

namespace minihost {

namespace {

constexpr int32_t kSlotsPerPage = 0x4000;

HostAnchors& sessionAnchors() {
  static HostAnchors a;
  return a;
}

// Page (from 1) in the upper 16 bits, index in the page in the lower 16.
int32_t slotId(int32_t n) { return ((n / kSlotsPerPage + 1) << 16) | (n % kSlotsPerPage); }

std::string anchorName(const char* name, int32_t len) {
  return upper(std::string(name, (size_t)(len < 0 ? 0 : len)));
}

int32_t anchorGet(HostAnchors* a, int32_t, const char* name, int32_t len, int32_t* slot, int32_t* second) {
  if (!a || !name || len <= 0) return kSessionBadSlot;
  auto it = a->names.find(anchorName(name, len));
  if (it == a->names.end()) return kSessionNoAnchor;
  if (slot) *slot = it->second;
  if (second) *second = 0;
  return 0;
}

int32_t anchorSet(HostAnchors* a, int32_t, const char* name, int32_t len, int32_t slot) {
  if (!a || !name || len <= 0 || !a->slots.count(slot)) return kSessionBadSlot;
  a->names[anchorName(name, len)] = slot;
  return 0;
}

int32_t keyCreate(SessionSlotDestructor d, int32_t* key, HostAnchors* a, void* moduleArg) {
  if (!a || !key) return kSessionBadSlot;
  a->keys.push_back({d, moduleArg});
  *key = (int32_t)a->keys.size();
  return 0;
}

int32_t slotCreate(HostAnchors* a, int32_t* slot, void* value, int32_t key) {
  if (!a || !slot || key < 1 || key > (int32_t)a->keys.size()) return kSessionBadSlot;
  const int32_t id = slotId(a->nextIndex++);
  a->slots[id] = {value, key, a->made++};
  *slot = id;
  return 0;
}

int32_t slotSet(HostAnchors* a, int32_t slot, void* value) {
  if (!a) return kSessionBadSlot;
  auto it = a->slots.find(slot);
  if (it == a->slots.end()) return kSessionBadSlot;
  it->second.value = value;
  return 0;
}

int32_t slotGet(HostAnchors* a, int32_t slot, void** value) {
  if (!a || !value) return kSessionBadSlot;
  auto it = a->slots.find(slot);
  if (it == a->slots.end()) return kSessionBadSlot;
  *value = it->second.value;
  return 0;
}

int32_t slotDelete(HostAnchors* a, int32_t slot) {
  if (!a) return kSessionBadSlot;
  auto it = a->slots.find(slot);
  if (it == a->slots.end()) return kSessionBadSlot;
  const HostAnchors::Key key = a->keys[(size_t)it->second.key - 1];
  // The destructor still finds its value in the slot.
  if (key.destructor) key.destructor(a, slot);
  a->slots.erase(slot);
  for (auto n = a->names.begin(); n != a->names.end();)
    n = n->second == slot ? a->names.erase(n) : std::next(n);
  return 0;
}

}  // namespace

const HostSession kSession = {&sessionAnchors(), anchorGet, anchorSet, keyCreate,
                              slotCreate,        slotSet,   slotGet,   slotDelete};

void sessionEnd() {
  HostAnchors& a = sessionAnchors();
  while (!a.slots.empty()) {
    auto newest = a.slots.begin();
    for (auto it = a.slots.begin(); it != a.slots.end(); ++it)
      if (it->second.made > newest->second.made) newest = it;
    slotDelete(&a, newest->first);
  }
  a.names.clear();
  a.keys.clear();
}

}  // namespace minihost
