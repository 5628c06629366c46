/*
 * Opens a shared object, checks in steps that it is the expected module, runs its registration
 * entry and hands back its function vector. The order matters: descriptors are read from an image
 * block already checked, and the vector is looked up only after the entry has run. A failed step
 * closes the module, sets the error text and leaves the result's handle untouched.
 */
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "minihost/minihost.h"

namespace minihost {

bool loadModule(const std::string& path, LoadedModule& out, std::string& error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* const why = dlerror();
    error = std::string("cannot load the module: ") + (why ? why : "unknown");
    (void)dlerror();  // gives back the loader's buffer for the message
    return false;
  }
  auto zur = reinterpret_cast<ZurMainFn>(dlsym(h, "zur_main"));
  auto ver = reinterpret_cast<VerCopyFn>(dlsym(h, "qzvercn1"));
  if (!zur || !ver) {
    error = "the module " + path + " does not export zur_main and qzvercn1";
    dlclose(h);
    return false;
  }
  static char hostArg[16] = "minihost";
  const ImageInfo* im = zur(context(), hostArg);
  // The marker is compared without its terminating null, so the block need not hold one.
  if (!im || std::memcmp(im->marker, kImageMarker, sizeof kImageMarker - 1) != 0 || im->magic != kImageMagic) {
    error = "the module " + path + " returned no valid image-information block";
    dlclose(h);
    return false;
  }
  const ModuleDescriptor* desc = nullptr;
  // The list ends at a null pointer; of several matches the last one wins.
  for (const ModuleDescriptor* const* d = im->descriptors; d && *d; ++d)
    if (std::strncmp((*d)->name, "tarvelix", sizeof((*d)->name)) == 0) desc = *d;
  if (!desc || !desc->entry) {
    error = "the module " + path + " has no descriptor named tarvelix";
    dlclose(h);
    return false;
  }
  int rc = 0;
  if (callSlot([&] { rc = desc->entry(); }) != 0 || rc != 0) {
    error = "the module's registration entry failed";
    dlclose(h);
    return false;
  }
  out.vector = registeredVector(kModuleVectorId);
  if (!out.vector) {
    error = "the module registered no function vector under 0x70100";
    dlclose(h);
    return false;
  }
  out.handle = h;
  out.image = im;
  out.descriptor = desc;
  ver(&out.version);
  return true;
}

std::vector<std::string> imageStrings(const ImageInfo* image) {
  std::vector<std::string> v;
  const char* p = image->strings;
  const char* end = image->strings + sizeof image->strings;
  // At most three null-ended strings are taken, empty ones included; strnlen keeps an unterminated
  // last one inside the array.
  for (int i = 0; i < 3 && p < end; ++i) {
    const size_t n = strnlen(p, (size_t)(end - p));
    v.emplace_back(p, n);
    p += n + 1;
  }
  return v;
}

}  // namespace minihost
