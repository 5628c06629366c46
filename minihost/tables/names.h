// Name services of the table family (see qzNameSplit, qzNameNormalize and
// qzNameSuffixFormat in host/tables.h for the contracts).
#pragma once
#include <cstdint>

#include "host/tables.h"

namespace minihost::tables {

int nameSplit(int kind, const char* text, int32_t len, int32_t* count, int32_t maxParts, HostNamePart* parts);
int32_t nameNormalize(int flags, char* text, int32_t len);
int nameSuffixFormat(uint64_t value, int32_t width, char* scratch, char* at);

}  // namespace minihost::tables
