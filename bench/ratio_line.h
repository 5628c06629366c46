// The one line a benchmark that prints its own table writes for each of its
// ratios, so that scripts/bench.sh puts it in the common table beside the
// ratios of the benchmark-library programs:
//   RATIO <tab> case <tab> ratio <tab> aim
// ratio is ours / the reference of the same run; aim is the ratio the case
// should stay within (0: none set). A case that failed writes ERROR in
// place of the ratio and the reason in place of the aim.
#pragma once
#include <cstdio>
#include <string>

namespace benchratio {

inline void report(const std::string& caseName, double ratio, double aim) {
  std::printf("RATIO\t%s\t%.6g\t%.6g\n", caseName.c_str(), ratio, aim);
  std::fflush(stdout);
}

// A case that gave no ratio: the run failed, and the table says why.
inline void failed(const std::string& caseName, const std::string& why) {
  std::printf("RATIO\t%s\tERROR\t%s\n", caseName.c_str(), why.c_str());
  std::fflush(stdout);
}

}  // namespace benchratio
