// Exact law of the rank von Neumann sum NM = sum (R[t+1] - R[t])^2 over
// the N! equally likely orders of the ranks 1..N, written as the table
// minihost/ext/rvntable.inc.
// Usage: rvngen NMIN NMAX OUT.inc
//
// Counting orders by NM is counting Hamiltonian paths of the complete graph
// on 1..N by their weight, so the count goes by dynamic programming over
// the set of ranks placed so far and the last one placed: one layer per set
// size, each state holding the number of partial orders by their partial
// sum. The number of states grows as 2^N, so no exact count reaches
// N = 100; memory decides where the table stops. Three things keep it down:
// - mirror images: the set S with last rank r has the same counts as the
//   set {N + 1 - s} with last rank N + 1 - r, so only the set that comes
//   first of the two is kept (halves the states);
// - each layer's cells are no wider than the largest partial sum any order
//   reaches there (found by a separate maximum over the same states);
// - a cell of layer k counts at most (k - 1)! orders, so layers up to 9
//   hold 16-bit and layers up to 13 32-bit counts.
// N = 16 then takes under a minute and 0.3 GB, N = 19 a few minutes and
// 6.8 GB; each further value costs about 2.5 times the memory, so N = 20
// (about 17 GB) is out of reach here and the table stops at 19. Final
// counts are 64-bit (N! fits up to N = 20) and exact.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

namespace {

using Cells = std::variant<std::vector<uint16_t>, std::vector<uint32_t>, std::vector<uint64_t>>;

Cells cellsFor(int k, size_t n) {
  if (k <= 9) return std::vector<uint16_t>(n, 0);  // 8! = 40320
  if (k <= 13) return std::vector<uint32_t>(n, 0);  // 12! < 2^32
  return std::vector<uint64_t>(n, 0);
}

struct Ranks {
  int N;
  uint32_t full;
  std::vector<uint32_t> mirrors;
  explicit Ranks(int n) : N(n), full((1u << n) - 1), mirrors(full + 1, 0) {
    for (uint32_t m = 1; m <= full; ++m) mirrors[m] = mirrors[m >> 1] >> 1 | (m & 1u) << (N - 1);
  }
  uint32_t mirror(uint32_t m) const { return mirrors[m]; }
  bool kept(uint32_t m) const { return m <= mirrors[m]; }
  // Place of rank v among the members of m.
  static int slot(uint32_t m, int v) { return std::popcount(m & ((1u << v) - 1)); }
};

// The largest partial sum over orders of k ranks, k = 1..N.
std::vector<int> largestSums(const Ranks& r) {
  const int N = r.N;
  std::vector<int> best((size_t)(r.full + 1) * N, -1), top(N + 1, 0);
  for (int v = 0; v < N; ++v) best[(size_t)(1u << v) * N + v] = 0;
  for (uint32_t m = 1; m <= r.full; ++m)
    for (int l = 0; l < N; ++l) {
      const int s = best[(size_t)m * N + l];
      if (s < 0) continue;
      top[std::popcount(m)] = std::max(top[std::popcount(m)], s);
      for (int v = 0; v < N; ++v)
        if (!(m >> v & 1)) {
          int& t = best[(size_t)(m | 1u << v) * N + v];
          t = std::max(t, s + (v - l) * (v - l));
        }
    }
  return top;
}

// counts[v] = number of orders of 1..N with NM = v.
std::vector<uint64_t> lawOf(int N) {
  const Ranks r(N);
  const std::vector<int> top = largestSums(r);
  std::vector<std::vector<uint32_t>> masks(N + 1);
  std::vector<int32_t> place(r.full + 1, -1);
  for (uint32_t m = 1; m <= r.full; ++m) {
    if (!r.kept(m)) continue;
    const int k = std::popcount(m);
    place[m] = (int32_t)masks[k].size();
    masks[k].push_back(m);
  }
  auto width = [&](int k) { return (size_t)top[k] + 1; };
  // Layer k: for each kept set of size k and each member as the last rank
  // placed, the counts of partial sums 0 .. top[k].
  Cells cur = cellsFor(1, masks[1].size());
  std::get<0>(cur).assign(masks[1].size(), 1);
  for (int k = 1; k < N; ++k) {
    const size_t wc = width(k), wn = width(k + 1);
    Cells next = cellsFor(k + 1, masks[k + 1].size() * (size_t)(k + 1) * wn);
    std::visit(
        [&](const auto& src, auto& dst) {
          for (size_t mi = 0; mi < masks[k].size(); ++mi) {
            const uint32_t m = masks[k][mi];
            const bool symmetric = m == r.mirror(m);
            for (int last = 0, slot = 0; last < N; ++last) {
              if (!(m >> last & 1)) continue;
              const auto* from = &src[(mi * (size_t)k + (size_t)slot++) * wc];
              for (int v = 0; v < N; ++v) {
                if (m >> v & 1) continue;
                uint32_t nm = m | 1u << v;
                int nv = v;
                if (!r.kept(nm)) {
                  // The mirror of a symmetric set reaches this state itself.
                  if (symmetric) continue;
                  nm = r.mirror(nm);
                  nv = N - 1 - v;
                }
                const size_t d = (size_t)((v - last) * (v - last));
                auto* to = &dst[((size_t)place[nm] * (size_t)(k + 1) + (size_t)Ranks::slot(nm, nv)) * wn + d];
                const size_t n = std::min(wc, wn - d);
                for (size_t s = 0; s < n; ++s) to[s] += from[s];
              }
            }
          }
          // A symmetric set ending in v whose rest is not kept got nothing
          // above: its counts are those of the mirror state, ending in N - 1 - v.
          for (size_t mi = 0; mi < masks[k + 1].size(); ++mi) {
            const uint32_t T = masks[k + 1][mi];
            if (T != r.mirror(T)) continue;
            for (int v = 0; v < N; ++v) {
              if (!(T >> v & 1) || r.kept(T & ~(1u << v))) continue;
              auto* base = &dst[mi * (size_t)(k + 1) * wn];
              std::copy_n(base + (size_t)Ranks::slot(T, N - 1 - v) * wn, wn, base + (size_t)Ranks::slot(T, v) * wn);
            }
          }
        },
        cur, next);
    cur.swap(next);
  }
  const size_t w = width(N);
  std::vector<uint64_t> law(w, 0);
  std::visit(
      [&](const auto& c) {
        for (int slot = 0; slot < N; ++slot)
          for (size_t s = 0; s < w; ++s) law[s] += c[(size_t)slot * w + s];
      },
      cur);
  while (!law.empty() && law.back() == 0) law.pop_back();
  return law;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: rvngen NMIN NMAX OUT.inc\n");
    return 2;
  }
  const int lo = std::atoi(argv[1]), hi = std::atoi(argv[2]);
  if (lo < 2 || hi < lo || hi > 20) {
    std::fprintf(stderr, "rvngen: NMIN from 2, NMAX at most 20\n");
    return 2;
  }
  FILE* out = std::fopen(argv[3], "w");
  if (!out) return 1;
  std::fprintf(out,
               "// Generated by tools/rvn/rvngen.cpp (rvngen %d %d OUT); do not edit.\n"
               "// For each N, the number of orders of the ranks 1..N with each value of\n"
               "// NM = sum (R[t+1] - R[t])^2, as (value, count) pairs in increasing\n"
               "// value; the counts add up to N!.\n",
               lo, hi);
  std::fprintf(out, "constexpr int kRvnTableMin = %d;\nconstexpr int kRvnTableMax = %d;\n", lo, hi);
  std::vector<int> starts;
  int total = 0;
  std::fprintf(out, "constexpr RvnCell kRvnCells[] = {\n");
  for (int N = lo; N <= hi; ++N) {
    const std::vector<uint64_t> law = lawOf(N);
    starts.push_back(total);
    std::fprintf(out, "    // N = %d\n", N);
    int col = 0;
    for (size_t v = 0; v < law.size(); ++v) {
      if (law[v] == 0) continue;
      std::fprintf(out, "%s{%zu, %llu},", col == 0 ? "    " : " ", v, (unsigned long long)law[v]);
      if (++col == 4) {
        std::fprintf(out, "\n");
        col = 0;
      }
      ++total;
    }
    if (col != 0) std::fprintf(out, "\n");
    std::fprintf(stderr, "N = %d: %zu values\n", N, law.size());
  }
  starts.push_back(total);
  std::fprintf(out, "};\n// Where the cells of each N begin, and the end.\nconstexpr int kRvnStart[] = {");
  for (size_t i = 0; i < starts.size(); ++i) std::fprintf(out, "%s%d", i ? ", " : "", starts[i]);
  std::fprintf(out, "};\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
