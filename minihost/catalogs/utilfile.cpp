// Utility files: scratch record files, in memory up to a limit and in an
// unlinked temporary file beyond it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "minihost/catalogs/catalogs.h"
#include "minihost/core/host.h"
#include "minihost/tables/library.h"

// Gives callers a byte stream with one position shared by reads and writes, which starts in a
// vector and moves to a descriptor at most once. Creating a file enters its pointer in a set; the
// other stream calls look the pointer up there before touching it, so a closed handle gets
// kStatusTableGone. A write decides whether to spill, and from then on reads and writes go through
// fd. Closing, or the end of the step, releases whatever is left.
struct HostUtilFile {
  int64_t limit;
  int64_t size = 0;
  // May lie beyond size after a seek.
  int64_t pos = 0;
  std::vector<char> mem;
  int fd = -1;   // once spilled
};

namespace minihost {
namespace catalogs {

namespace {

std::set<HostUtilFile*>& openFiles() {
  static std::set<HostUtilFile*> s;
  return s;
}

// Compares only the pointer's value, so a handle already deleted is not dereferenced.
bool alive(HostUtilFile* f) { return f && openFiles().count(f); }

// Negative means reads are not limited; 0 means they are refused.
long g_readFailAfter = -1;
long g_readsRefused = 0;

int ioFail(const std::string& what) {
  const std::string text = "A utility file could not be " + what + " (" + std::strerror(errno) + ").";
  logLine(MsgSeverity::Error, text);
  tables::noteFailure(kStatusIo, text, true);
  return kStatusIo;
}

bool writeAll(int fd, const char* p, int64_t n, int64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, (size_t)n, (off_t)at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= w;
    at += w;
  }
  return true;
}

// A return of 0 from pread means the file ended before n bytes arrived, which counts as failure.
bool readAll(int fd, char* p, int64_t n, int64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, (size_t)n, (off_t)at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= r;
    at += r;
  }
  return true;
}

int spill(HostUtilFile* f) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarvelix-util-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return ioFail("created");
  ::unlink(tmpl.c_str());  // removed by the system when closed, whatever happens
  if (!writeAll(fd, f->mem.data(), f->size, 0)) {
    ::close(fd);
    return ioFail("written");
  }
  // Set only after the whole copy succeeded, so a failed spill leaves the contents in memory.
  f->fd = fd;
  // The swap frees the buffer; clear() would keep its capacity.
  std::vector<char>().swap(f->mem);
  return 0;
}

}  // namespace

int utilCreate(HostUtilFile** out, const HostUtilFileAttr* attr) {
  if (!out) return tables::quietFailure(kStatusBadArg);
  auto* f = new HostUtilFile;
  f->limit = attr && attr->memoryLimit > 0 ? attr->memoryLimit : kUtilFileMemoryDefault;
  openFiles().insert(f);
  *out = f;
  return 0;
}

int utilWrite(HostUtilFile* f, const void* src, int64_t bytes) {
  if (!alive(f)) return tables::quietFailure(kStatusTableGone);
  if (bytes < 0 || (bytes > 0 && !src)) return tables::quietFailure(kStatusBadArg);
  const int64_t end = f->pos + bytes;
  // With a limit of 100 and the position at 90, writing 10 bytes stays in memory, while 11 make
  // end 101 and spill first.
  if (f->fd < 0 && end > f->limit)
    if (int rc = spill(f)) return rc;
  if (f->fd < 0) {
    if ((int64_t)f->mem.size() < end) f->mem.resize((size_t)end, 0);
    std::memcpy(f->mem.data() + f->pos, src, (size_t)bytes);
  } else if (!writeAll(f->fd, (const char*)src, bytes, f->pos)) {
    return ioFail("written");
  }
  f->pos = end;
  if (end > f->size) f->size = end;
  return 0;
}

int utilRead(HostUtilFile* f, void* dst, int64_t bytes) {
  if (!alive(f)) return tables::quietFailure(kStatusTableGone);
  if (g_readFailAfter == 0) {
    ++g_readsRefused;
    return kStatusIo;
  }
  if (g_readFailAfter > 0) --g_readFailAfter;
  if (bytes < 0 || (bytes > 0 && !dst)) return tables::quietFailure(kStatusBadArg);
  // No short reads: with size 10 and position 8, asking for 4 bytes copies nothing and leaves the
  // position at 8.
  if (f->pos + bytes > f->size) return kStatusUtilEnd;
  if (f->fd < 0)
    std::memcpy(dst, f->mem.data() + f->pos, (size_t)bytes);
  else if (!readAll(f->fd, (char*)dst, bytes, f->pos))
    return ioFail("read");
  f->pos += bytes;
  return 0;
}

int utilSeek(HostUtilFile* f, int64_t position) {
  if (!alive(f)) return tables::quietFailure(kStatusTableGone);
  if (position < 0) return tables::quietFailure(kStatusBadArg);
  f->pos = position;  // a write beyond the end fills the gap with zeros
  return 0;
}

int utilTell(HostUtilFile* f, int64_t* position) {
  if (!alive(f)) return tables::quietFailure(kStatusTableGone);
  if (!position) return tables::quietFailure(kStatusBadArg);
  *position = f->pos;
  return 0;
}

static void release(HostUtilFile* f) {
  if (f->fd >= 0) ::close(f->fd);
  openFiles().erase(f);
  delete f;
}

int utilClose(HostUtilFile* f, int flags) {
  (void)flags;  // a scratch file never outlives its close
  if (!alive(f)) return tables::quietFailure(kStatusTableGone);
  release(f);
  return 0;
}

}  // namespace catalogs

// With n = 2 the next two reads on open files proceed and later ones return kStatusIo, until this
// is called again.
void utilReadFailAfter(long n) {
  catalogs::g_readFailAfter = n;
  catalogs::g_readsRefused = 0;
}
long utilReadsRefused() { return catalogs::g_readsRefused; }

using namespace catalogs;

int utilFilesOpenCount() { return (int)openFiles().size(); }

bool utilFileSpilled(const HostUtilFile* f) { return f && f->fd >= 0; }

int utilFilesEndStep() {
  // Works on a copy, because release() erases from the set being walked.
  std::vector<HostUtilFile*> v(openFiles().begin(), openFiles().end());
  for (HostUtilFile* f : v) release(f);
  return (int)v.size();
}

}  // namespace minihost
