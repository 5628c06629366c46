// Thin forwarders in front of host interfaces (message-sink slots, slot 12
// of an interface object), the set-up of a data-set variable's format from
// a specification text, the processor-information query and the
// duplication of an owned counted text.
//
// The forwarders return the callee's status unchanged. varfmt_set and
// bufdup take their blocks from the host's kernel pool and never return
// them; the records that point to the blocks keep them alive. When the
// kernel pool cannot supply a block, varfmt_set leaves the record as it was
// and bufdup leaves dst unchanged; both then return 1.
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

// Sets the format fields of a variable-definition record (width int16 at
// byte 12, decimals int16 at byte 14, name pointer at byte 120, name length
// int16 at byte 136) from a terminated specification such as "BEST12.".
int varfmt_set(void* def, const char* spec);

// Queries the kernel's information service (class 16); 0 on success.
int sysinfo_read(SysInfoRecord* record);

// Makes dst an independent copy of src's text.
int bufdup(const TextBuf* src, TextBuf* dst);
