// The math-programming solver extension of the stand-in host
// (host/optsolver.h), found by the extension loader under "qzeormp".
#pragma once

namespace minihost {
const void* orSolverExtension();
}
