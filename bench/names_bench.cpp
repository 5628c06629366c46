// The program's name table under names chosen to collide: names whose hash
// under a known seed shares the low bits of the table's slot index, against
// random names of the same length, inserted and found in the same run. The
// table's own hash is seeded per run, so the colliding names cost what
// random ones do (ratio near 1); the same names under the known seed show
// what an unseeded hash would cost (no aim, for comparison).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_line.h"
#include "minihost/program/names.h"

namespace {

using minihost::program::NameStore;
using minihost::program::NameTable;

constexpr size_t kNames = 8000;
constexpr uint64_t kSlotBits = 0x3FFF;   // 8,000 names fill a table of 16,384 slots

uint64_t knownSeedHash(std::string_view s) { return minihost::program::nameHashSeeded(s, 0); }

// Names "V<n>" whose hash under seed 0 falls in slot 0 of the table.
std::vector<std::string> collidingNames() {
  std::vector<std::string> out;
  for (uint64_t i = 0; out.size() < kNames; ++i) {
    std::string n = "V" + std::to_string(i);
    if ((knownSeedHash(n) & kSlotBits) == 0) out.push_back(std::move(n));
  }
  return out;
}

// Random names of the same lengths.
std::vector<std::string> randomNames(const std::vector<std::string>& like) {
  std::mt19937_64 g(11);
  std::vector<std::string> out;
  for (const std::string& l : like) {
    std::string n = "W";
    while (n.size() < l.size()) n += (char)('0' + g() % 10);
    out.push_back(n);
  }
  return out;
}

// Inserts every name and finds each once; returns the found count.
size_t fill(const std::vector<std::string>& names, NameTable::HashFn fn) {
  NameStore store;
  NameTable table(fn);
  std::deque<SymbolRecord> recs;
  for (const std::string& n : names) {
    SymbolRecord& r = recs.emplace_back();
    r.name = store.add(n);
    table.insert(&r, n.size());
  }
  size_t found = 0;
  for (const std::string& n : names) found += table.find(n) != nullptr;
  return found;
}

double bestSeconds(const std::vector<std::string>& names, NameTable::HashFn fn, size_t& found) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    found = fill(names, fn);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void printRatios() {
  const std::vector<std::string> colliding = collidingNames(), random = randomNames(colliding);
  std::printf("%-60s %12s %12s %8s\n", "case", "colliding [s]", "random [s]", "ratio");
  const struct {
    const char* what;
    NameTable::HashFn fn;
    double aim;
  } cases[] = {
      {"colliding / random names, 8,000 inserts+finds, seeded per run", &minihost::program::nameHash, 2},
      {"colliding / random names, 8,000 inserts+finds, known seed", &knownSeedHash, 0},
  };
  for (const auto& c : cases) {
    size_t f1 = 0, f2 = 0;
    const double tc = bestSeconds(colliding, c.fn, f1), tr = bestSeconds(random, c.fn, f2);
    if (f1 != kNames || f2 != kNames) {
      benchratio::failed(c.what, "a name was not found");
      continue;
    }
    std::printf("%-60s %12.6f %12.6f %8.2f\n", c.what, tc, tr, tc / tr);
    benchratio::report(c.what, tc / tr, c.aim);
  }
}

void BM_NamesRandom(benchmark::State& st) {
  static const std::vector<std::string> names = randomNames(collidingNames());
  for (auto _ : st) benchmark::DoNotOptimize(fill(names, &minihost::program::nameHash));
}
BENCHMARK(BM_NamesRandom)->Unit(benchmark::kMillisecond);

void BM_NamesColliding(benchmark::State& st) {
  static const std::vector<std::string> names = collidingNames();
  for (auto _ : st) benchmark::DoNotOptimize(fill(names, &minihost::program::nameHash));
}
BENCHMARK(BM_NamesColliding)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  printRatios();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
