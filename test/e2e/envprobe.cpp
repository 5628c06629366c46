// A library the command-line tests preload into the command: it appends to
// the file named by TVX_ENVPROBE_OUT a line "start" for each program image
// the process runs, and at exit the name the system shows for the process
// and the environment's heap settings as the process ends with them (what a
// program it started would inherit).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

void append(const char* text) {
  const char* out = std::getenv("TVX_ENVPROBE_OUT");
  if (!out) return;
  if (std::FILE* f = std::fopen(out, "a")) {
    std::fputs(text, f);
    std::fclose(f);
  }
}

__attribute__((constructor)) void started() { append("start\n"); }

__attribute__((destructor)) void ended() {
  char comm[64] = "";
  if (std::FILE* f = std::fopen("/proc/self/comm", "r")) {
    if (!std::fgets(comm, sizeof comm, f)) comm[0] = '\0';
    std::fclose(f);
  }
  comm[std::strcspn(comm, "\n")] = '\0';
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  char line[4096];
  std::snprintf(line, sizeof line, "name %s\ntunables %s\nmarks %d\n", comm, tunables ? tunables : "(unset)",
                [] {
                  int n = 0;
                  for (char** e = environ; *e; ++e) n += std::strncmp(*e, "TARVELIX_HUGEHEAP", 17) == 0;
                  return n;
                }());
  append(line);
}

}  // namespace
