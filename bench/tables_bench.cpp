// Reading a CSV data set of 1,000,000 rows and 10 numeric columns through
// the stand-in host's table service (open: parse into columns; then one
// pass of the cursor with the values unpacked into bound cells), against a
// plain reference loop that reads the file, splits the lines and parses the
// numbers into columns. Both sides read the same way, so that the ratio
// measures the parsing and the table's bookkeeping: the file in blocks of
// 1 MB through one reused buffer, the columns in one region of huge pages
// sized for the rows. Counters: rows per second of both and their ratio
// (host / reference; 1.0 means as fast as the reference).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/tables/tables.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1000000;
constexpr int kCols = 10;

const fs::path& dataDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tvx-tables-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> u(-1000, 1000);
    std::string text;
    text.reserve((size_t)kRows * kCols * 12);
    for (int j = 0; j < kCols; ++j) text += (j ? ",x" : "x") + std::to_string(j);
    text += '\n';
    char buf[32];
    for (int i = 0; i < kRows; ++i) {
      for (int j = 0; j < kCols; ++j) {
        if (j) text += ',';
        // values with a few decimals, as data sets usually hold them
        const double v = std::round(u(rng) * 1000) / 1000;
        text.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
      }
      text += '\n';
    }
    std::FILE* f = std::fopen((d / "big.csv").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    minihost::workCreate(d.string());
    return d;
  }();
  return dir;
}

// The reference: the file in 1 MB blocks, whole lines parsed by from_chars
// into columns that share one huge-page region (as the host's do).
double referenceRead(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  constexpr size_t kHuge = size_t(2) << 20;
  const size_t share = ((size_t)kRows * sizeof(double) + 63) / 64 * 64;
  const size_t bytes = (kCols * share + kHuge - 1) / kHuge * kHuge;
  char* region = static_cast<char*>(std::aligned_alloc(kHuge, bytes));
  if (!region) std::abort();
  ::madvise(region, bytes, MADV_HUGEPAGE);
  double* cols[kCols];
  for (int j = 0; j < kCols; ++j) cols[j] = reinterpret_cast<double*>(region + (size_t)j * share);
  std::vector<char> buf(size_t(1) << 20);
  size_t have = 0, rows = 0;
  bool header = true;
  for (;;) {
    const size_t got = std::fread(buf.data() + have, 1, buf.size() - have, f);
    have += got;
    const char* p = buf.data();
    const char* end = p + have;
    const char* last = end;   // whole lines only; the rest waits for the next block
    while (last > p && last[-1] != '\n') --last;
    if (got == 0) last = end;
    if (header) {
      const char* nl = (const char*)std::memchr(p, '\n', (size_t)(last - p));
      if (!nl) break;
      p = nl + 1;
      header = false;
    }
    while (p < last && rows < (size_t)kRows) {
      for (int j = 0; j < kCols; ++j) p = std::from_chars(p, last, cols[j][rows]).ptr + 1;
      ++rows;
    }
    have = (size_t)(end - last);
    std::memmove(buf.data(), last, have);
    if (got == 0) break;
  }
  std::fclose(f);
  double sum = 0;
  for (int j = 0; j < kCols && rows; ++j) sum += cols[j][rows - 1];
  std::free(region);
  return sum;
}

double hostRead(const HostTables* T) {
  HostMemberRequest r{};
  std::memcpy(r.library, "WORK    ", 8);
  r.memberLen = 3;
  std::memcpy(r.member, "big", 3);
  r.mode = kModeRead;
  HostTable* t = nullptr;
  if (T->openRead(&t, &r)) std::abort();
  HostBindList* l = nullptr;
  T->bindListOpen(t, kCols, &l);
  double cells[kCols];
  for (int j = 0; j < kCols; ++j) T->varBind(l, j + 1, 0, &cells[j], 8, kBindDouble, 0, 0);
  HostCursor c{};
  c.table = t;
  c.request = 11;
  double sum = 0;
  while (T->cursorNext(&c) == 0) {
    T->rowUnpack(l, 0);
    sum += cells[0];
  }
  T->readerEnd(l);
  T->close(t, 0);
  return sum;
}

void BM_CsvTable1Mx10(benchmark::State& state) {
  const fs::path& d = dataDir();
  const HostTables* T = minihost::context()->tables;
  double refSeconds = 0, hostSeconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(referenceRead((d / "big.csv").string()));
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hostRead(T));
    auto t2 = std::chrono::steady_clock::now();
    const double ref = std::chrono::duration<double>(t1 - t0).count();
    const double host = std::chrono::duration<double>(t2 - t1).count();
    refSeconds += ref;
    hostSeconds += host;
    state.SetIterationTime(host);
  }
  const double it = (double)state.iterations();
  state.counters["rows_per_s"] = kRows * it / hostSeconds;
  state.counters["ref_rows_per_s"] = kRows * it / refSeconds;
  state.counters["ratio"] = hostSeconds / refSeconds;
  state.counters["aim"] = 2;   // the ratio this case should stay within
}
BENCHMARK(BM_CsvTable1Mx10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  minihost::librariesClear();
  std::error_code ec;
  fs::remove_all(dataDir(), ec);
  return 0;
}
