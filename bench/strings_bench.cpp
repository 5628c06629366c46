// Sorting, hashing and padded compares against the C and C++ libraries in
// the same process: sort_records against qsort and sort_indexed against
// std::sort on one million int keys (random, few distinct, presorted), the
// hash table against std::unordered_map for 200000 names, and the word-wise
// blankpadcmp against the byte-wise blankcmp. Prints best-of-five times and
// the ratio ours / reference, then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "test/support/fakehost.h"
#include "tarvelix/frame/hashtab.h"
#include "tarvelix/frame/names.h"
#include "tarvelix/linalg/sort.h"
#include "bench/ratio_line.h"

namespace {

// Returns the least of five timings of run, since other load on the machine can only add time.
// prepare runs before each repeat and outside the clock, and the start value 1e300 gives way to
// the first measurement.
double best(const std::function<void()>& prepare, const std::function<void()>& run) {
  double b = 1e300;
  for (int k = 0; k < 5; ++k) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    b = std::min(b, std::chrono::duration<double>(t1 - t0).count());
  }
  return b;
}

// Compares instead of subtracting, because the random keys span the whole int range and a
// difference such as INT_MIN - 1 would overflow.
int cmpInt(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y;
}
int32_t cmpInt32(const void* a, const void* b) { return cmpInt(a, b); }

// Only the first letter of shape counts: r gives full-range values, f gives -7 to 7 at most, and
// anything else the ascending 0 to n - 1. The fixed seed makes equal calls return equal keys.
std::vector<int> keys(const char* shape, size_t n) {
  std::mt19937 g(3);
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (shape[0] == 'r') v[i] = (int)g();
    else if (shape[0] == 'f') v[i] = (int)(g() % 8);
    else v[i] = (int)i;
  }
  return v;
}

// Both times are in seconds, so a ratio above 1 means ours is the slower; 3 s against 2 s prints
// 1.50.
void row(const char* what, double ours, double ref) {
  std::printf("%-34s %12.4f %12.4f %8.2f\n", what, ours, ref, ours / ref);
  benchratio::report(what, ours / ref, 2);
}

void printRatios() {
  std::printf("%-34s %12s %12s %8s\n", "case", "ours [s]", "ref [s]", "ratio");
  const size_t n = 1000000;
  for (const char* shape : {"random", "few distinct", "presorted"}) {
    const std::vector<int> src = keys(shape, n);
    std::vector<int> v;
    // The sort works in place, so src is copied back before each repeat; otherwise repeats two to
    // five would time presorted data and the minimum would come from them. v.data() is read inside
    // run, after the copy has sized v.
    const double ours = best([&] { v = src; }, [&] { sort_records(v.data(), n, sizeof(int), cmpInt32); });
    const double ref = best([&] { v = src; }, [&] { std::qsort(v.data(), n, sizeof(int), cmpInt); });
    row((std::string("sort_records/qsort ") + shape).c_str(), ours, ref);
    const double ours2 = best([&] { v = src; }, [&] {
      // sort_indexed is handed only the vector's address as context, and reaches the keys by
      // position through the compare and swap callbacks.
      sort_indexed(
          &v, nullptr, n,
          [](void* c, void*, uint64_t i, uint64_t j) {
            const auto& w = *static_cast<std::vector<int>*>(c);
            return (int32_t)(w[i] < w[j] ? -1 : w[i] > w[j]);
          },
          [](void* c, void*, uint64_t i, uint64_t j) {
            auto& w = *static_cast<std::vector<int>*>(c);
            std::swap(w[i], w[j]);
          });
    });
    const double ref2 = best([&] { v = src; }, [&] { std::sort(v.begin(), v.end()); });
    row((std::string("sort_indexed/std::sort ") + shape).c_str(), ours2, ref2);
  }

  std::vector<std::string> names;
  // The largest product, 199999 * 7919 = 1583792081, still fits an int, and the names are all
  // distinct.
  for (int i = 0; i < 200000; ++i) names.push_back("VAR" + std::to_string(i * 7919));
  FakeHost host;
  double ours = best([] {}, [&] {
    HostPool* pool = host.newPool();
    HashTable* t = htcreate_ci(pool, 200000, 0);
    // The stored value is the address of the string in names, never null, so a null from htfind
    // can stand for a miss. names must not grow while the table is in use.
    for (const auto& s : names) htinsert(t, s.c_str(), (void*)&s);
    size_t found = 0;
    for (const auto& s : names) found += htfind(t, s.c_str()) != nullptr;
    benchmark::DoNotOptimize(found);
  });
  double ref = best([] {}, [&] {
    std::unordered_map<std::string, const std::string*> m;
    // Reserving up front keeps rehashing out of the timed inserts. The map is also destroyed
    // within the run, so freeing it counts in the time.
    m.reserve(200000);
    for (const auto& s : names) m.emplace(s, &s);
    size_t found = 0;
    for (const auto& s : names) found += m.count(s);
    benchmark::DoNotOptimize(found);
  });
  row("hash insert+find / unordered_map", ours, ref);

  // The first 200 bytes agree and b goes on with 56 blanks, so no early difference can end a
  // compare before the padding.
  std::string a(200, 'x'), b = a + std::string(56, ' ');
  ours = best([] {}, [&] {
    int64_t r = 0;
    for (int k = 0; k < 200000; ++k) r += blankpadcmp(a.data(), 200, b.data(), 256);
    benchmark::DoNotOptimize(r);
  });
  ref = best([] {}, [&] {
    int64_t r = 0;
    for (int k = 0; k < 200000; ++k) r += blankcmp(a.data(), 200, b.data(), 256);
    benchmark::DoNotOptimize(r);
  });
  row("blankpadcmp / blankcmp (256 bytes)", ours, ref);
}

void BM_SortRecordsRandom(benchmark::State& st) {
  const std::vector<int> src = keys("random", (size_t)st.range(0));
  std::vector<int> v;
  for (auto _ : st) {
    st.PauseTiming();
    // Restores the unsorted keys with the timer paused, as the previous iteration left v sorted.
    v = src;
    st.ResumeTiming();
    sort_records(v.data(), v.size(), sizeof(int), cmpInt32);
  }
}
BENCHMARK(BM_SortRecordsRandom)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the library reads its flags, so a benchmark filter does not suppress the ratio
  // rows.
  printRatios();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
