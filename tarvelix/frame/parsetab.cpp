/*
 * Composes the fixed part of the parse-table block once, as a static image, and gives the host a
 * pool copy of it on each call. The callback takes the same path as a direct build.
 */
#include "tarvelix/frame/parsetab.h"

#include <cstring>

#include "host/kernel.h"
#include "host/msg.h"

namespace {

ParseTableBlock makeImage() {
  ParseTableBlock b;
  std::memset(&b, 0, sizeof b);
  std::memcpy(b.header, kParseBlockHeader, sizeof b.header);
  b.maxCost = 127;
  b.count63 = 63;
  b.sampleWords = kParseTableSet.count[kTabSamples];
  b.tokenClasses = kParseTokenClasses;
  return b;
}

}  // namespace

ParseTableBlock* modparsetab_build() {
  const HostKernel* k = qzKernel();
  void* mem = k ? qzPoolAlloc(k->kernelPool, sizeof(ParseTableBlock), kPoolRun) : nullptr;
  if (!mem) {
    qzProcAbort(1016, 0);
    return nullptr;
  }
  static const ParseTableBlock image = makeImage();
  auto* b = static_cast<ParseTableBlock*>(mem);
  std::memcpy(b, &image, sizeof image);
  // Has to follow the memcpy, which overwrites table[] with the zeros of the image.
  for (int i = 0; i < kParseTableCount; ++i) b->table[i] = kParseTableSet.table[i];
  return b;
}

ParseTableBlock* modembed_gettables(void*, void*, void*, void*) { return modparsetab_build(); }

const ParseTablesProvider kParseTablesProvider = {&modembed_gettables};
