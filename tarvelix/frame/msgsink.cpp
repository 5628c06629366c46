/*
 * Passes variable-argument calls on to host slots that expect a single argument list, and fills a
 * few host-side records. The forwarders keep no state and add no checks, so sink, object and slot
 * must be valid. The other functions return 0 on success and 1 on failure, and take their memory
 * from the host's kernel pool.
 */
#include "tarvelix/frame/msgsink.h"
#include "tarvelix/frame/offered.h"

#include <cstring>

#include "host/format.h"
#include "host/pool.h"

int32_t zsinkformat(MsgSink* sink, const char16_t* format, uint32_t flags, char16_t* buffer, int64_t size,
                    int64_t* needed, ...) {
  va_list ap;
  va_start(ap, needed);
  const int32_t rc = sink->ops->format(sink, format, flags, buffer, size, needed, ap);
  va_end(ap);
  return rc;
}

int32_t zsinkputf(MsgSink* sink, int32_t level, const char16_t* format, int64_t length, ...) {
  va_list ap;
  va_start(ap, length);
  const int32_t rc = sink->ops->putf(sink, level, format, length, ap);
  va_end(ap);
  return rc;
}

int32_t zsinkputcode(MsgSink* sink, int32_t level, uint32_t code, ...) {
  va_list ap;
  va_start(ap, code);
  const int32_t rc = sink->ops->putCode(sink, level, code, ap);
  va_end(ap);
  return rc;
}

int64_t zpoolquery(HostSlotObject* object, ...) {
  va_list ap;
  va_start(ap, object);
  const int64_t rc = object->slots->slot12(object, ap);
  va_end(ap);
  return rc;
}

namespace {
HostPool* kernelPool() {
  const HostKernel* k = qzKernel();
  return k ? k->kernelPool : nullptr;
}
}  // namespace

int varfmt_set(void* def, const char* spec) {
  FormatSpecRequest req;
  std::memset(&req, 0, sizeof req);
  req.setText(spec, spec ? (int16_t)std::strlen(spec) : (int16_t)0);

  char* name = static_cast<char*>(qzPoolAlloc(kernelPool(), 257, kPoolKernel));
  if (!name) return 1;
  std::memset(name, ' ', 257);

  unsigned char* d = static_cast<unsigned char*>(def);
  // The present width and decimals go into the parser as starting values.
  int16_t width = 0, decimals = 0;
  std::memcpy(&width, d + 12, 2);
  std::memcpy(&decimals, d + 14, 2);
  qzFormatSpecParse(&req, name, &width, &decimals);

  // The parser writes no terminator: the name ends at the last non-blank.
  int16_t len = 1;
  // Index 0 is never tested, so the length is at least 1. A last non-blank at index 5 gives length
  // 6.
  for (int i = 256; i >= 1; --i)
    if (name[i] != ' ') {
      len = (int16_t)(i + 1);
      break;
    }
  // Stores the pointer itself, not the characters, so the block must outlive def.
  std::memcpy(d + 120, &name, sizeof name);
  std::memcpy(d + 136, &len, 2);
  // A -1 left after parsing is stored as 0.
  if (width == -1) width = 0;
  if (decimals == -1) decimals = 0;
  std::memcpy(d + 12, &width, 2);
  std::memcpy(d + 14, &decimals, 2);
  return 0;
}

int sysinfo_read(SysInfoRecord* record) {
  const HostKernel* k = qzKernel();
  if (!k || !k->sysInfo || !record) return 1;
  record->features = k->sysInfo();
  return record->features ? 0 : 1;
}

int bufdup(const TextBuf* src, TextBuf* dst) {
  if (src->length > dst->capacity) {
    char* block = static_cast<char*>(qzPoolAlloc(kernelPool(), (size_t)src->length, kPoolKernel));
    if (!block) return 1;
    dst->text = block;  // the old block stays with the kernel pool
    dst->capacity = src->length;
  } else if (dst->capacity > 0) {
    // Blanks the whole capacity first, so a shorter text leaves nothing of the old one behind it.
    std::memset(dst->text, ' ', (size_t)dst->capacity);
  }
  dst->length = src->length;
  if (src->length > 0) std::memcpy(dst->text, src->text, (size_t)src->length);
  return 0;
}
