// The stand-in host's catalogs and utility files (host/catalogs.h).
// A catalog is a directory CATALOG.cat inside its library; an entry is the
// file ENTRY.TYPE in it, written to a temporary file and renamed into place
// when it is closed. Utility files live in memory up to their limit and in
// an unlinked temporary file beyond it.
#pragma once
#include <cstdint>

#include "host/catalogs.h"

namespace minihost {

extern const HostCatalogs kCatalogs;

// Default number of bytes a utility file keeps in memory.
inline constexpr int64_t kUtilFileMemoryDefault = 1 << 20;

// Closes (and deletes) every utility file, catalog and entry still open,
// dropping what an entry wrote; returns how many utility files were open.
int catalogsEndStep();
int utilFilesOpenCount();
// True when the utility file has spilled to disk (for tests).
bool utilFileSpilled(const HostUtilFile* f);

}  // namespace minihost
