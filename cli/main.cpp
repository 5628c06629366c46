// tarvelix: fit, test and simulate systems of equations from a program file.
//
//   tarvelix [--lib NAME=DIR]... [--work DIR] [--option NAME=VALUE]...
//            [--listing FILE] [--log FILE] [--json FILE] [--html FILE] [--parse-only]
//            [--describe-model LIB.MEMBER.MODEL]... [--version] [PROGRAM-FILE...]
//
// Exit status: 0 clean, 1 warnings, 2 errors (also for bad arguments).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <new>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "minihost/core/cleanup.h"
#include "minihost/core/hugeheap.h"
#include "minihost/minihost.h"
#include "minihost/output/service.h"
#include "minihost/tables/library.h"
#include "minihost/tables/member.h"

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

// A report file the command writes: --listing, --log, --json, --html.
struct Report {
  Report(const char* w, const std::string& t) : what(w), target(t) {}
  const char* what;
  std::string target;          // as given
  std::string real;            // the file it names, links resolved
  std::string tmp;             // the new file written in its place ("" when written directly)
  std::FILE* file = nullptr;   // open for the listing and the log
  bool sharesListing = false;  // the log goes to the listing's file
  bool direct = false;         // a device or pipe: written as it is, nothing to rename
};

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return a == b;
}

bool within(const fs::path& file, const fs::path& dir) {
  auto f = file.begin(), d = dir.begin();
  for (; d != dir.end(); ++d, ++f)
    if (f == file.end() || *f != *d) return false;
  return true;
}

// Why the report may not be written where it is asked for ("" when it may).
std::string refusedReport(Report& r, const std::vector<std::string>& programs, const std::vector<std::string>& libDirs) {
  std::error_code ec;
  r.real = fs::weakly_canonical(fs::absolute(r.target, ec), ec).string();
  if (ec) return "the " + std::string(r.what) + " '" + r.target + "' cannot be used (" + ec.message() + ")";
  for (const std::string& p : programs)
    if (sameFile(r.real, fs::weakly_canonical(fs::absolute(p, ec), ec).string()))
      return "the " + std::string(r.what) + " '" + r.target + "' is the program file '" + p +
             "'; a report never replaces a program";
  // A member is its data file and its description beside it, and a
  // catalog a directory of entries.
  const fs::path real(r.real);
  const std::string name = real.filename().string();
  const auto endsWith = [&](const char* sfx) {
    const size_t n = std::strlen(sfx);
    return name.size() > n && name.compare(name.size() - n, n, sfx) == 0;
  };
  for (const std::string& d : libDirs) {
    const fs::path dir = fs::weakly_canonical(fs::absolute(d, ec), ec);
    if (ec || !within(real, dir)) continue;
    const bool direct = real.parent_path() == dir;
    const std::string sub = direct ? "" : fs::relative(real, dir, ec).begin()->string();
    const bool member = direct ? endsWith(".csv") || endsWith(".meta.json")
                               : sub.size() > 4 && sub.compare(sub.size() - 4, 4, ".cat") == 0;
    if (member)
      return "the " + std::string(r.what) + " '" + r.target + "' is a member of the library in '" + d +
             "'; a report never replaces a member";
  }
  struct stat st;
  if (::stat(r.real.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "the " + std::string(r.what) + " '" + r.target + "' is a directory";
    r.direct = !S_ISREG(st.st_mode);
  }
  return "";
}

// Temporary files of this report left by runs that were killed outright.
void removeStaleReportTemps(const std::string& real) {
  const fs::path p(real);
  const std::string base = p.filename().string() + ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long pid = 0;
    if (name.compare(0, base.size(), base) == 0 && minihost::tempFileOwner(name, pid) &&
        name.size() == base.size() + std::to_string(pid).size() + 17 && minihost::processGone(pid))
      ::unlink(it->path().c_str());
  }
}

std::string openReport(Report& r) {
  const std::string text = "cannot write the " + std::string(r.what) + " '" + r.target + "'";
  if (r.direct) {
    r.file = std::fopen(r.real.c_str(), "w");
    if (!r.file) return text + " (" + std::strerror(errno) + ")";
    return "";
  }
  removeStaleReportTemps(r.real);
  r.file = minihost::tables::createTempBeside(r.real, r.tmp);
  if (!r.file) return text + " (" + std::strerror(errno) + ")";
  minihost::cleanupAdd(minihost::CleanupKind::File, r.tmp);
  struct stat st;
  if (::stat(r.real.c_str(), &st) == 0) ::fchmod(::fileno(r.file), st.st_mode & 07777);   // the old file's permissions
  else {
    // A new file gets the permissions the user's mask allows.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(r.file), 0666 & ~mask);
  }
  if (std::string(r.what) == "JSON file" || std::string(r.what) == "HTML file") {
    // Written by name at the end of the run.
    std::fclose(r.file);
    r.file = nullptr;
  }
  return "";
}

void discardReport(Report& r) {
  if (r.file) std::fclose(r.file);
  r.file = nullptr;
  if (!r.tmp.empty()) {
    ::unlink(r.tmp.c_str());
    minihost::cleanupRemove(r.tmp);
    r.tmp.clear();
  }
}

// Closes the report and puts it in place. False (with an ERROR) when it
// could not be written; then the old file stays as it was.
bool finishReport(Report& r) {
  if (r.target.empty() || r.sharesListing) return true;
  std::string failure;
  bool reported = false;   // the run has said so already
  if (r.file) {
    std::FILE* const f = r.file;
    reported = std::ferror(f) != 0;
    errno = 0;
    const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
    const int e1 = errno;
    const bool synced = r.direct || ::fsync(::fileno(f)) == 0 || errno == EINVAL;
    const int e2 = errno;
    const bool closed = std::fclose(f) == 0;
    const int e3 = errno;
    r.file = nullptr;
    if (minihost::config().listing == f) minihost::config().listing = stdout;
    if (minihost::config().log == f) minihost::config().log = stderr;
    if (!flushed || !synced || !closed) {
      const int e = !flushed ? e1 : !synced ? e2 : e3;
      failure = e ? std::strerror(e) : "a write error";
    }
  } else if (!r.tmp.empty() && minihost::outputWriteFailed(r.target)) {
    reported = true;   // the JSON or HTML writer said why
    failure = "written in part";
  }
  if (failure.empty() && !r.tmp.empty() && ::rename(r.tmp.c_str(), r.real.c_str()) != 0) failure = std::strerror(errno);
  if (failure.empty()) {
    minihost::cleanupRemove(r.tmp);
    r.tmp.clear();
    return true;
  }
  discardReport(r);
  if (!reported)
    minihost::logLine(MsgSeverity::Error,
                      "The " + std::string(r.what) + " " + r.target + " could not be written (" + failure + ").");
  return false;
}

// The command's arguments as given.
struct Args {
  std::vector<std::string> libs, options, files, describe;
  std::string work, listing, log, json, html, module = defaultModulePath();
  bool version = false;
  bool parseOnly = false;
};

void declareArgs(CLI::App& app, Args& a) {
  app.add_option("--lib", a.libs, "Assign a library: NAME=DIR")->type_name("NAME=DIR")->allow_extra_args(false);
  app.add_option("--work", a.work, "Keep the WORK library in DIR")->type_name("DIR");
  app.add_option("--option", a.options, "Set a system option: NAME=VALUE")->type_name("NAME=VALUE")->allow_extra_args(false);
  app.add_option("--listing", a.listing, "Write the listing to FILE (default: standard output)")->type_name("FILE");
  app.add_option("--log", a.log, "Write the log to FILE (default: standard error)")->type_name("FILE");
  app.add_option("--json", a.json, "Write every output object as JSON to FILE")->type_name("FILE");
  app.add_option("--html", a.html, "Write an HTML report to FILE")->type_name("FILE");
  app.add_option("--module", a.module, "Path of libtarvelix.so")->type_name("FILE");
  app.add_flag("--version", a.version, "Print the module's version and exit");
  app.add_flag("--parse-only", a.parseOnly, "Parse the steps and list each statement (name, code, options, slots); run nothing");
  app.add_option("--describe-model", a.describe,
                 "Print the summary of the stored model LIB.MEMBER.MODEL before the programs run")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("program", a.files, "Program files to run")->type_name("PROGRAM-FILE");
}

// The libraries, the system options and the WORK directory into the
// session. 0, or the exit status after an ERROR.
int applySessionArgs(const Args& a, minihost::SessionConfig& cfg) {
  for (const std::string& l : a.libs) {
    std::string name, dir;
    if (!splitPair(l, name, dir)) return fail("--lib takes NAME=DIR, not '" + l + "'");
    if (!validLibName(name)) return fail("library name '" + name + "' must be 1 to 8 letters, digits or underscores, starting with a letter");
    if (const std::string why = minihost::tables::directoryProblem(dir); !why.empty())
      return fail("library " + name + ": directory '" + dir + "' " + why);
    cfg.libs.push_back({minihost::upper(name), dir});
  }
  for (const std::string& o : a.options) {
    std::string name, value;
    if (!splitPair(o, name, value)) return fail("--option takes NAME=VALUE, not '" + o + "'");
    try {
      minihost::optionSet(name, value);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  if (!a.work.empty()) {
    std::error_code ec;
    fs::create_directories(a.work, ec);
    if (ec || !fs::is_directory(a.work)) return fail("cannot use '" + a.work + "' as the WORK library");
  }
  cfg.work = a.work;
  return 0;
}

// A report that cannot be made in its directory is found out first, and
// the programs are checked before any report is made: a run that cannot
// read its program touches no file. The checks create nothing. 0, or the
// exit status after an ERROR.
int checkTargets(const Args& a) {
  for (const auto& [what, target] : {std::pair<const char*, const std::string*>{"listing", &a.listing},
                                     {"log file", &a.log}, {"JSON file", &a.json}, {"HTML file", &a.html}}) {
    if (target->empty()) continue;
    std::error_code ec;
    fs::path parent = fs::absolute(*target, ec).parent_path();
    struct stat st;
    if (::stat(target->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;   // a device or pipe, opened as it is
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
      return fail("cannot write the " + std::string(what) + " '" + *target + "' (" + std::strerror(errno) + ")");
  }
  for (const std::string& f : a.files) {
    std::error_code ec;
    if (!fs::exists(f, ec)) return fail("program file '" + f + "' does not exist");
    if (!fs::is_regular_file(f, ec)) return fail("program file '" + f + "' is not a regular file");
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("program file '" + f + "' cannot be read (" + std::strerror(errno) + ")");
    ::close(fd);
  }
  return 0;
}

// Opens the reports asked for, each a new file beside its target (see
// main). 0, or the exit status after an ERROR, with nothing left open.
int openReports(Report (&reports)[4], const Args& a, const minihost::SessionConfig& cfg) {
  std::vector<std::string> libDirs;
  for (const minihost::Library& l : cfg.libs) libDirs.push_back(l.dir);
  if (!a.work.empty()) libDirs.push_back(a.work);
  for (Report& r : reports) {
    if (r.target.empty()) continue;
    const std::string why = refusedReport(r, a.files, libDirs);
    if (!why.empty()) return fail(why);
  }
  // One file for the listing and the log takes both; any other two
  // reports of one file are refused.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) {
      if (reports[i].target.empty() || reports[j].target.empty() || !sameFile(reports[i].real, reports[j].real)) continue;
      if (i == 0 && j == 1) {
        reports[1].sharesListing = true;
        continue;
      }
      return fail("the " + std::string(reports[i].what) + " and the " + reports[j].what + " name the same file '" +
                  reports[j].target + "'");
    }
  for (Report& r : reports) {
    if (r.target.empty() || r.sharesListing) continue;
    const std::string err = openReport(r);
    if (!err.empty()) {
      for (Report& o : reports) discardReport(o);
      return fail(err);
    }
  }
  return 0;
}

// The HTML report draws graphs: graphics are on unless --option turned
// them off.
void graphicsForHtml(const Args& a) {
  bool graphicsGiven = false;
  for (const std::string& o : a.options) {
    std::string name, value;
    if (splitPair(o, name, value)) graphicsGiven |= minihost::upper(name) == "GRAPHICS";
  }
  if (!graphicsGiven) minihost::optionSet("GRAPHICS", "1");
}

void printVersion(const minihost::LoadedModule& mod) {
  const auto s = minihost::imageStrings(mod.image);
  std::printf("%s\n", s.size() > 0 ? s[0].c_str() : "");
  std::printf("release %s, built %s\n", mod.version.releaseId, mod.version.buildDateTime);
  std::printf("module %s (image level %s), product line %s\n", mod.descriptor->name, mod.image->level,
              mod.version.productLine);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: in a new start with the heap on huge pages, the
  // environment as the user gave it.
  const bool restarted = minihost::hugeHeapRestored();
  // The module makes its BLAS calls on the calling thread (its
  // floating-point checks watch that thread); a worker pool started when
  // the library loads would only spin. A value the user set stands. This
  // program links no BLAS: the module opens the library at its first BLAS
  // call, which reads the setting then.
  ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
  CLI::App app{"tarvelix: fit, test and simulate systems of linear and nonlinear equations"};
  Args a;
  declareArgs(app, a);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return fail(e.what() + std::string(" (see tarvelix --help)"));
  }
  // The heap on huge pages for a large program (its set-up touches
  // hundreds of megabytes once); may start the process again.
  if (!restarted) minihost::hugeHeapRestart(argv, a.files);

  minihost::SessionConfig cfg;
  if (const int rc = applySessionArgs(a, cfg)) return rc;
  cfg.describeModels = a.describe;
  if (!a.version && a.files.empty() && a.describe.empty()) return fail("no program file given (see tarvelix --help)");
  if (const int rc = checkTargets(a)) return rc;

  // Every report is written to a new file beside its target and renamed
  // over it at the end: a report never empties a file before the run has
  // read what it needs, and a failed report leaves the old one alone.
  minihost::cleanupInstallSignals();
  Report reports[4] = {{"listing", a.listing}, {"log file", a.log}, {"JSON file", a.json}, {"HTML file", a.html}};
  if (const int rc = openReports(reports, a, cfg)) return rc;
  if (!a.listing.empty()) minihost::config().listing = reports[0].file;
  if (!a.log.empty()) minihost::config().log = reports[1].sharesListing ? reports[0].file : reports[1].file;
  if (!a.html.empty()) graphicsForHtml(a);

  minihost::LoadedModule mod;
  std::string err;
  if (!minihost::loadModule(a.module, mod, err)) {
    for (Report& o : reports) discardReport(o);
    return fail(err);
  }

  int status = 0;
  if (a.version) {
    printVersion(mod);
    if (a.files.empty() && a.describe.empty()) {
      for (Report& o : reports) discardReport(o);
      return 0;
    }
  }
  cfg.parseOnly = a.parseOnly;
  cfg.json = a.json;
  cfg.html = a.html;
  cfg.jsonWrite = reports[2].tmp;
  cfg.htmlWrite = reports[3].tmp;
  cfg.listing = a.listing;
  cfg.log = a.log;
  try {
    status = minihost::runPrograms(mod, cfg, a.files);
  } catch (const std::bad_alloc&) {
    // A step's own requests are ended inside the session; this is one the
    // host made around them (reading or compiling a program, say).
    std::fflush(stdout);
    const char* text = "Out of memory: the run asked for more memory than the system could give and was ended.";
    status = fail(text);
    // The log holds it as well (a line of fixed text: nothing to allocate).
    if (std::FILE* log = minihost::config().log; log && log != stderr) {
      std::fprintf(log, "ERROR: %s\n", text);
      std::fflush(log);
    }
  }
  // The listing first, while the log still takes its error; a failure of
  // the log itself goes to standard error.
  for (Report& r : reports)
    if (!finishReport(r)) status = 2;
  return status;
}
