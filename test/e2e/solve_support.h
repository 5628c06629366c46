// What the SOLVE end-to-end tests share: Klein's model I with the fixed
// parameters of the independent solution (test/e2e/data/solve_klein_model.R)
// over the years whose lags the data hold, as the statements that follow
// the MODEL statement.
#pragma once

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

namespace e2e {

inline constexpr const char* kKleinSolveModel =
    "   parms a0 16.44079006 a1 0.1248904748 a2 0.1631440928 a3 0.7900809364\n"
    "         b0 28.17784687 b1 -0.01307918242 b2 0.7557239621 b3 -0.1948482493\n"
    "         c0 1.797217728 c1 0.4004918798 c2 0.181291015 c3 0.1496741151;\n"
    "   consump = a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage);\n"
    "   invest = b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital);\n"
    "   privWage = c0 + c1*gnp + c2*lag(gnp) + c3*trend;\n"
    "   gnp = consump + invest + govExp;\n"
    "   corpProf = gnp - taxes - privWage;\n"
    "   capital = lag(capital) + invest;\n"
    "   range year = 1921 to 1941;\n";

// The SOLVE statement of all six endogenous variables, without options.
inline constexpr const char* kKleinSolveAll = "solve consump invest privWage gnp corpProf capital";

// The independent solutions of Klein's model (test/e2e/data/
// solve_reference.txt): (kind, year, upper-case variable) -> value.
inline std::map<std::tuple<std::string, int, std::string>, double> kleinSolveReference() {
  std::map<std::tuple<std::string, int, std::string>, double> ref;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, var;
    int year = 0;
    double v = 0;
    if (f >> kind >> year >> var >> v && (f >> std::ws).eof()) {
      for (char& ch : var) ch = (char)std::toupper((unsigned char)ch);
      ref[{kind, year, var}] = v;
    }
  }
  return ref;
}

}  // namespace e2e
