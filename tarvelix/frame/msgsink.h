// Thin forwarders in front of host interfaces (message-sink slots, slot 12
// of an interface object), the processor-information query and the
// duplication of an owned counted text.
//
// The forwarders return the callee's status unchanged. bufdup takes its
// block from the host's kernel pool and never returns it; the record that
// points to the block keeps it alive. When the kernel pool cannot supply a
// block, bufdup leaves dst unchanged and returns 1.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "host/kernel.h"
#include "host/msg.h"

// An owned counted text: bytes from length to capacity are blanks after bufdup.
struct TextBuf {
  int64_t capacity;
  int64_t length;
  char* text;
};

// A host interface object whose first word is its table of slots; slot 12
// takes the caller's arguments as one argument list.
struct HostSlotTable {
  void* slot0to11[12];
  int64_t (*slot12)(void* object, va_list ap);
};
struct HostSlotObject {
  const HostSlotTable* slots;
};

// The system-information record: the service leaves a pointer to the
// processor-feature block in the last word.
struct SysInfoRecord {
  unsigned char data[344];
  const HostSysInfo* features;
};
static_assert(sizeof(SysInfoRecord) == 352);

int32_t zsinkformat(MsgSink* sink, const char16_t* format, uint32_t flags, char16_t* buffer, int64_t size,
                    int64_t* needed, ...);
int32_t zsinkputf(MsgSink* sink, int32_t level, const char16_t* format, int64_t length, ...);
int32_t zsinkputcode(MsgSink* sink, int32_t level, uint32_t code, ...);
int64_t zpoolquery(HostSlotObject* object, ...);


// Queries the kernel's information service (class 16); 0 on success.
int sysinfo_read(SysInfoRecord* record);

// Makes dst an independent copy of src's text.
int bufdup(const TextBuf* src, TextBuf* dst);
