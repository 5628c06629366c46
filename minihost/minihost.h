// The stand-in host as the command line uses it: load the module the way a
// real host does (zur_main, the image block, the descriptor's entry, the
// registered vector), call its slots with the abort boundary around each
// call, and run program files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/modvec.h"

namespace minihost {

struct LoadedModule {
  void* handle = nullptr;
  const ImageInfo* image = nullptr;
  const ModuleDescriptor* descriptor = nullptr;
  VersionRecord version{};
  ModuleVector* vector = nullptr;
};

// Loads the module at `path`. On failure returns false and sets `error`.
bool loadModule(const std::string& path, LoadedModule& out, std::string& error);

// The texts of the image block: release, release identifier, build date.
std::vector<std::string> imageStrings(const ImageInfo* image);

// Calls `fn` as a vector slot: an abort or a raised fault inside it is
// reported and turned into a clean end of the step. Returns 0 when the slot
// returned normally, otherwise the abort code (or -1 for a fault).
template <typename F>
int callSlot(F&& fn);

struct Library {
  std::string name;
  std::string dir;
};

struct SessionConfig {
  std::vector<Library> libs;
  std::string work;
  std::string listing;
  std::string log;
  std::string json;
  std::string html;
  // Where the JSON file and the HTML report are written, when not to `json`
  // and `html` themselves (the temporary files the command renames into
  // place at the end).
  std::string jsonWrite;
  std::string htmlWrite;
  bool parseOnly = false;   // show each statement as parsed; run nothing
  // Stored models whose summary is printed (vector slot 39) before the
  // programs run, each named library.member.model.
  std::vector<std::string> describeModels;
};

// Runs the program files; returns the exit status (0 clean, 1 warnings, 2 errors).
int runPrograms(LoadedModule& mod, const SessionConfig& cfg, const std::vector<std::string>& files);

// For tests: the host's interrupt poll reports one interrupt after n more
// polls (a negative n: never).
void interruptAfterPolls(long n);

}  // namespace minihost

#include <new>

#include "minihost/core/host.h"

namespace minihost {
template <typename F>
int callSlot(F&& fn) {
  try {
    fn();
    return 0;
  } catch (const StepAbort& a) {
    logLine(MsgSeverity::Error, "The step was ended by the procedure (abort code " + std::to_string(a.code) + ").");
    return a.code ? a.code : 1;
  } catch (const FaultRaised&) {
    logLine(MsgSeverity::Error, "The step was ended by a floating-point fault.");
    return -1;
  } catch (const std::bad_alloc&) {
    // A request the system cannot give memory for ends the step, not the
    // session: the log says so and the status is an error.
    logLine(MsgSeverity::Error, "Out of memory: the step asked for more memory than the system could give and was ended.");
    return -2;
  }
}
}  // namespace minihost
