// The stand-in host's distribution extensions ("ikpss", "iers", "qzdist"):
// the operation table of a name given in upper case, or null.
#pragma once
#include <string>

namespace minihost {

const void* distExtension(const std::string& upperName);

}  // namespace minihost
