// Simulates the Dickey-Fuller statistics over the whole grid and writes their
// empirical quantiles, one line per (d, n, case, statistic):
//   d n case stat reps q_0 ... q_172     (q_k at probability Phi(-4.3 + 0.05 k))
// Usage: dfsim_sim SEED REPS THREADS OUTFILE [PERIOD...]
// (all periods unless some are named)
// Each (d, n) is one job seeded from (SEED, d, n), so the file does not
// depend on THREADS.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/dfsim/dfsim_core.h"
#include "tools/dfsim/dfsim_grid.h"

namespace {

struct Job {
  int d;
  int n;
  std::string text;
};

double phi_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

void run_job(uint64_t seed, int64_t reps, Job* job) {
  dfsim::Draws dr;
  dfsim::simulate(seed, job->d, job->n, reps, &dr);
  const char* kn[3] = {"zero", "single", "trend"};
  std::string out;
  char buf[64];
  for (int k = 0; k < 3; ++k) {
    for (int st = 0; st < 2; ++st) {
      std::vector<double>& v = st == 0 ? dr.rho[k] : dr.tau[k];
      if (v.empty()) continue;
      std::sort(v.begin(), v.end());
      std::snprintf(buf, sizeof buf, "%d %d %s %s %lld", job->d, job->n, kn[k],
                    st == 0 ? "rho" : "tau", static_cast<long long>(reps));
      out += buf;
      for (int q = 0; q < dfsim::kLevels; ++q) {
        std::snprintf(buf, sizeof buf, " %.6g",
                      dfsim::quantile_sorted(v, phi_cdf(dfsim::level_z(q))));
        out += buf;
      }
      out += '\n';
      std::vector<double>().swap(v);
    }
  }
  job->text = std::move(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: dfsim_sim SEED REPS THREADS OUTFILE [PERIOD...]\n");
    return 2;
  }
  const uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const int64_t reps = std::strtoll(argv[2], nullptr, 10);
  const int threads = std::max(1, std::atoi(argv[3]));
  std::vector<Job> jobs;
  std::vector<int> periods;
  for (int i = 5; i < argc; ++i) periods.push_back(std::atoi(argv[i]));
  if (periods.empty()) periods.assign(std::begin(dfsim::kPeriods), std::end(dfsim::kPeriods));
  for (int d : periods)
    for (int n : dfsim::n_grid(d)) jobs.push_back({d, n, {}});
  // Longest first for balance; the output keeps grid order.
  std::vector<size_t> order(jobs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return jobs[a].n * (jobs[a].d == 1 ? 3 : 2) > jobs[b].n * (jobs[b].d == 1 ? 3 : 2);
  });
  std::atomic<size_t> next{0};
  std::mutex log;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        const size_t i = next.fetch_add(1);
        if (i >= order.size()) return;
        run_job(seed, reps, &jobs[order[i]]);
        std::lock_guard<std::mutex> lk(log);
        std::fprintf(stderr, "done d=%d n=%d (%zu/%zu)\n", jobs[order[i]].d, jobs[order[i]].n,
                     i + 1, order.size());
      }
    });
  }
  for (auto& th : pool) th.join();
  FILE* f = std::fopen(argv[4], "w");
  if (!f) return 1;
  std::fprintf(f, "# seed %llu reps %lld\n", static_cast<unsigned long long>(seed),
               static_cast<long long>(reps));
  for (const Job& j : jobs) std::fputs(j.text.c_str(), f);
  return std::fclose(f) == 0 ? 0 : 1;
}
