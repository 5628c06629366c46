// The math-programming solver extension "qzeormp" is a library of its own
// (libtvx_orsolver.so, built from optsolver.cpp) with the interior-point and
// active-set libraries behind it. It is loaded the first time a run asks for
// it: from beside the running program, else from where the build put it.
// A library that cannot be loaded leaves the extension unavailable, and the
// module says so where it needs the solver.
//
// The solver keeps a pad at the top of the heap while an instance of it
// lives, and gives it back when the last one ends (optsolver.cpp).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "minihost/ext/optsolver.h"

namespace minihost {
namespace {

constexpr const char* kLibName = "libtvx_orsolver.so";

std::string besideProgram() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, (size_t)n);
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1) + kLibName;
}

const void* loadSolver() {
  std::string candidates[] = {besideProgram(),
#ifdef TVX_ORSOLVER_PATH
                              TVX_ORSOLVER_PATH
#endif
  };
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) continue;
    using EntryFn = const void* (*)();
    auto entry = reinterpret_cast<EntryFn>(::dlsym(h, "tvx_orsolver_extension"));
    if (entry) return entry();
    ::dlclose(h);
  }
  return nullptr;
}

}  // namespace

const void* orSolverExtension() {
  static std::once_flag once;
  static const void* ext = nullptr;
  std::call_once(once, [] { ext = loadSolver(); });
  return ext;
}

}  // namespace minihost
