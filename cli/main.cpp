// tarvelix: fit, test and simulate systems of equations from a program file.
//
//   tarvelix [--lib NAME=DIR]... [--work DIR] [--option NAME=VALUE]...
//            [--listing FILE] [--log FILE] [--json FILE] [--html FILE] [--parse-only]
//            [--version] PROGRAM-FILE...
//
// Exit status: 0 clean, 1 warnings, 2 errors (also for bad arguments).
#include <dlfcn.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "minihost/minihost.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "ERROR: %s\n", msg.c_str());
  return 2;
}

std::string defaultModulePath() {
  if (const char* env = std::getenv("TARVELIX_MODULE")) return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    fs::path p = exe.parent_path() / "libtarvelix.so";
    if (fs::exists(p)) return p.string();
    p = exe.parent_path().parent_path() / "lib" / "libtarvelix.so";
    if (fs::exists(p)) return p.string();
  }
  return "libtarvelix.so";
}

bool splitPair(const std::string& s, std::string& a, std::string& b) {
  const size_t eq = s.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  a = s.substr(0, eq);
  b = s.substr(eq + 1);
  return true;
}

bool validLibName(const std::string& n) {
  if (n.empty() || n.size() > 8) return false;
  if (!(std::isalpha((unsigned char)n[0]) || n[0] == '_')) return false;
  for (char c : n)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The module makes its BLAS calls on the calling thread (its
  // floating-point checks watch that thread); a worker pool started when
  // the library loads would only spin. A value the user set stands.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  CLI::App app{"tarvelix: fit, test and simulate systems of linear and nonlinear equations"};
  std::vector<std::string> libs, options, files;
  std::string work, listing, log, json, html, module = defaultModulePath();
  bool version = false;
  app.add_option("--lib", libs, "Assign a library: NAME=DIR")->type_name("NAME=DIR")->allow_extra_args(false);
  app.add_option("--work", work, "Keep the WORK library in DIR")->type_name("DIR");
  app.add_option("--option", options, "Set a system option: NAME=VALUE")->type_name("NAME=VALUE")->allow_extra_args(false);
  app.add_option("--listing", listing, "Write the listing to FILE (default: standard output)")->type_name("FILE");
  app.add_option("--log", log, "Write the log to FILE (default: standard error)")->type_name("FILE");
  app.add_option("--json", json, "Write every output object as JSON to FILE")->type_name("FILE");
  app.add_option("--html", html, "Write an HTML report to FILE")->type_name("FILE");
  app.add_option("--module", module, "Path of libtarvelix.so")->type_name("FILE");
  app.add_flag("--version", version, "Print the module's version and exit");
  bool parseOnly = false;
  app.add_flag("--parse-only", parseOnly, "Parse the steps and list each statement (name, code, options, slots); run nothing");
  app.add_option("program", files, "Program files to run")->type_name("PROGRAM-FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(e.what() + std::string(" (see tarvelix --help)"));
  }

  minihost::SessionConfig cfg;
  for (const std::string& l : libs) {
    std::string name, dir;
    if (!splitPair(l, name, dir)) return fail("--lib takes NAME=DIR, not '" + l + "'");
    if (!validLibName(name)) return fail("library name '" + name + "' must be 1 to 8 letters, digits or underscores, starting with a letter");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail("library " + name + ": directory '" + dir + "' does not exist");
    cfg.libs.push_back({minihost::upper(name), dir});
  }
  for (const std::string& o : options) {
    std::string name, value;
    if (!splitPair(o, name, value)) return fail("--option takes NAME=VALUE, not '" + o + "'");
    try {
      minihost::optionSet(name, value);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (!work.empty()) {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec || !fs::is_directory(work)) return fail("cannot use '" + work + "' as the WORK library");
  }
  cfg.work = work;

  std::FILE* listingFile = nullptr;
  std::FILE* logFile = nullptr;
  if (!listing.empty()) {
    listingFile = std::fopen(listing.c_str(), "w");
    if (!listingFile) return fail("cannot write the listing file '" + listing + "'");
    minihost::config().listing = listingFile;
  }
  if (!log.empty()) {
    logFile = std::fopen(log.c_str(), "w");
    if (!logFile) return fail("cannot write the log file '" + log + "'");
    minihost::config().log = logFile;
  }

  if (!json.empty()) {
    // Found out now, not after the run: the file is written at the end.
    std::FILE* probe = std::fopen(json.c_str(), "w");
    if (!probe) return fail("cannot write the JSON file '" + json + "'");
    std::fclose(probe);
  }

  if (!html.empty()) {
    std::FILE* probe = std::fopen(html.c_str(), "w");
    if (!probe) return fail("cannot write the HTML file '" + html + "'");
    std::fclose(probe);
    // The report draws graphs: graphics are on unless --option turned them off.
    bool graphicsGiven = false;
    for (const std::string& o : options) {
      std::string name, value;
      if (splitPair(o, name, value)) graphicsGiven |= minihost::upper(name) == "GRAPHICS";
    }
    if (!graphicsGiven) minihost::optionSet("GRAPHICS", "1");
  }

  if (!version && files.empty()) return fail("no program file given (see tarvelix --help)");
  for (const std::string& f : files) {
    std::error_code ec;
    if (!fs::is_regular_file(f, ec)) return fail("program file '" + f + "' does not exist");
  }

  minihost::LoadedModule mod;
  std::string err;
  if (!minihost::loadModule(module, mod, err)) return fail(err);

  int status = 0;
  if (version) {
    const auto s = minihost::imageStrings(mod.image);
    std::printf("%s\n", s.size() > 0 ? s[0].c_str() : "");
    std::printf("release %s, built %s\n", mod.version.releaseId, mod.version.buildDateTime);
    std::printf("module %s (image level %s), product line %s\n", mod.descriptor->name, mod.image->level,
                mod.version.productLine);
    if (files.empty()) return 0;
  }
  cfg.parseOnly = parseOnly;
  cfg.json = json;
  cfg.html = html;
  cfg.listing = listing;
  cfg.log = log;
  status = minihost::runPrograms(mod, cfg, files);
  if (listingFile) std::fclose(listingFile);
  if (logFile) std::fclose(logFile);
  return status;
}
