// The stand-in host's typed name-value lists (host/lists.h).
// One list space serves the whole process (the model-file instance of a
// run); a tree saved into a catalog entry is JSON text that keeps every
// item's kind, read back through a depth-limited SAX pass before anything
// is built.
#pragma once
#include <cstddef>
#include <string>

#include "host/lists.h"

namespace minihost {

extern const HostLists kLists;

// Lists alive in the process's list space (for tests).
size_t listSpaceLists();

// The entry text of a tree and the reverse (the catalog entry's bytes);
// the loader returns 0 or a list code with the reason in `why`.
int listTreeToText(HostListSpace* space, const std::string& name, uint32_t rootId, std::string& out);
int listTreeFromText(HostListSpace* space, const std::string& text, std::string& name, uint32_t& rootId,
                     std::string& why);

}  // namespace minihost
