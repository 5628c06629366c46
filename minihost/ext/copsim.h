// The stand-in host's copula-simulation extension "qzcopsim": its
// operation table (a CopSimExtension, host/copsim.h).
#pragma once

namespace minihost {

const void* copsimExtension();

}  // namespace minihost
