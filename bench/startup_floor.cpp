// The reference process of startup_bench's empty-program row: a program
// of its own that does the least any run of the module must, started as
// the command is (by the benchmark, with the same environment and
// folder): it reads the program file it is given, maps the module the
// command maps (the same file, bound at once as the command binds it) and
// looks up its entry, then ends. So the row measures what the command's
// start adds to loading its module, on the same machine in the same run.
// Usage: startup_floor MODULE PROGRAM
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::FILE* f = std::fopen(argv[2], "rb")) {
    char buf[4096];
    while (std::fread(buf, 1, sizeof buf, f) > 0) {
    }
    std::fclose(f);
  } else {
    return 1;
  }
  void* const h = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!h || !::dlsym(h, "zur_main")) return 1;
  return 0;
}
