// Fit-diagnostic graph templates as Vega-Lite specifications (charts.h).
#include "minihost/output/charts.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <boost/math/distributions/normal.hpp>

namespace minihost::charts {

using nlohmann::ordered_json;

namespace {

// Turns output items into Vega-Lite specifications held as JSON. chartSpec reads an item's data
// columns into a GraphData, and body picks the drawing by the last part of the template path; a
// diagnostics panel calls body for each kind switched on. The statistics functions work out the
// plotted series from the residuals and leave NaN where a value is undefined, which num writes as
// null. matrixGraphSpec stands apart and draws a dependency table as a coloured grid. Both entry
// points return JSON null when there is nothing to draw, so callers must test for it.
bool ok(double v) { return std::isfinite(v); }

// JSON has no NaN or infinity; null keeps the row in the data with the value missing.
ordered_json num(double v) { return ok(v) ? ordered_json(v) : ordered_json(nullptr); }

}  // namespace

// Divides a residual by its own standard error: r = 6, h = 0.75 and mse = 16 give 6 / sqrt(4) = 3.
// The entry stays NaN when h reaches 1, where the error would be 0, when mse is not positive, or
// when leverage is shorter than resid.
std::vector<double> studentized(const std::vector<double>& resid, const std::vector<double>& leverage, double mse) {
  std::vector<double> out(resid.size(), NAN);
  for (size_t i = 0; i < resid.size() && i < leverage.size(); ++i) {
    const double r = resid[i], h = leverage[i];
    if (ok(r) && ok(h) && h < 1 && mse > 0) out[i] = r / std::sqrt(mse * (1 - h));
  }
  return out;
}

// Here r = 2, h = 0.5, mse = 4 and p = 2 give 2 / 2 = 1. The conditions are those of studentized
// plus a positive p, which keep the divisor above 0.
std::vector<double> cooksD(const std::vector<double>& resid, const std::vector<double>& leverage, double mse,
                           double p) {
  std::vector<double> out(resid.size(), NAN);
  for (size_t i = 0; i < resid.size() && i < leverage.size(); ++i) {
    const double r = resid[i], h = leverage[i];
    if (ok(r) && ok(h) && h < 1 && mse > 0 && p > 0) out[i] = r * r * h / (p * mse * (1 - h) * (1 - h));
  }
  return out;
}

// Non-finite values are dropped first and the rest taken as neighbours. For 1, 2, 3 the deviations
// are -1, 0, 1 and c0 is 2, so lags 0 to 2 give 1, 0 and -0.5. Lags from n on stay NaN.
std::vector<double> acf(const std::vector<double>& xs, int nlags) {
  std::vector<double> x;
  for (double v : xs)
    if (ok(v)) x.push_back(v);
  const size_t n = x.size();
  std::vector<double> out((size_t)std::max(nlags, 0) + 1, NAN);
  if (n == 0) return out;
  double mean = 0;
  for (double v : x) mean += v;
  mean /= (double)n;
  double c0 = 0;
  for (double v : x) c0 += (v - mean) * (v - mean);
  // A constant series has no variance to divide by and gives NaN at each lag; the negated test
  // also catches a NaN.
  if (!(c0 > 0)) return out;
  for (int k = 0; k <= nlags; ++k) {
    if ((size_t)k >= n) break;
    double c = 0;
    for (size_t t = 0; t + (size_t)k < n; ++t) c += (x[t] - mean) * (x[t + (size_t)k] - mean);
    out[(size_t)k] = c / c0;
  }
  return out;
}

namespace {
// Yule-Walker autoregression of order p from the autocorrelations; the
// coefficients phi[1..p] (phi[0] unused) and the partial autocorrelations.
bool durbinLevinson(const std::vector<double>& rho, int p, std::vector<double>& phi, std::vector<double>& partial) {
  phi.assign((size_t)p + 1, 0.0);
  partial.assign((size_t)p + 1, NAN);
  partial[0] = 1;
  if (p == 0) return true;
  double v = 1;
  std::vector<double> prev((size_t)p + 1, 0.0);
  // Step k extends the order k - 1 fit by one coefficient, and v is the share of variance still
  // unexplained. With rho 1, 0.5, 0.25 the first step gives a = 0.5 and v = 0.75, the second (0.25
  // - 0.5 * 0.5) / 0.75 = 0.
  for (int k = 1; k <= p; ++k) {
    // On a false return the partials found so far stay in place: pacf uses them, while iacf gives
    // up.
    if ((size_t)k >= rho.size() || !ok(rho[(size_t)k]) || !(v > 0)) return false;
    double num = rho[(size_t)k];
    for (int j = 1; j < k; ++j) num -= prev[(size_t)j] * rho[(size_t)(k - j)];
    const double a = num / v;
    phi[(size_t)k] = a;
    // Reads the old coefficients from prev, since phi is being overwritten in the same loop.
    for (int j = 1; j < k; ++j) phi[(size_t)j] = prev[(size_t)j] - a * prev[(size_t)(k - j)];
    partial[(size_t)k] = a;
    v *= 1 - a * a;
    prev = phi;
  }
  return true;
}
}  // namespace

// Takes autocorrelations from lag 0, not the series. The return flag is left aside because lags
// after an early stop are already NaN.
std::vector<double> pacf(const std::vector<double>& rho, int nlags) {
  std::vector<double> phi, partial;
  durbinLevinson(rho, nlags, phi, partial);
  return partial;
}

std::vector<double> iacf(const std::vector<double>& xs, int nlags) {
  std::vector<double> out((size_t)std::max(nlags, 0) + 1, NAN);
  size_t n = 0;
  for (double v : xs) n += ok(v) ? 1 : 0;
  // The order is at most a quarter of the usable values and at least 1: 40 values with nlags 24
  // give 10, and 3 values give 1.
  const int p = std::max(1, std::min(nlags, (int)(n / 4)));
  const std::vector<double> rho = acf(xs, p);
  std::vector<double> phi, partial;
  if (nlags < 0 || !durbinLevinson(rho, p, phi, partial)) return out;
  // The dual process is the moving average with coefficients -phi.
  std::vector<double> c((size_t)p + 1);
  c[0] = 1;
  for (int j = 1; j <= p; ++j) c[(size_t)j] = -phi[(size_t)j];
  double c0 = 0;
  for (double v : c) c0 += v * v;
  // For order 1 with phi = 0.5, c is {1, -0.5} and c0 is 1.25, so lag 1 gives -0.5 / 1.25 = -0.4.
  // Lags above p have no terms and give 0.
  for (int k = 0; k <= nlags; ++k) {
    double s = 0;
    for (int j = 0; j + k <= p; ++j) s += c[(size_t)j] * c[(size_t)(j + k)];
    out[(size_t)k] = s / c0;
  }
  return out;
}

// Pairs each sorted value with a normal quantile. Three values get probabilities 0.625 / 3.25,
// 1.625 / 3.25 and 2.625 / 3.25, about 0.19, 0.5 and 0.81; all lie strictly between 0 and 1, where
// the quantile is finite.
std::vector<std::pair<double, double>> qqPoints(const std::vector<double>& xs) {
  std::vector<double> x;
  for (double v : xs)
    if (ok(v)) x.push_back(v);
  std::sort(x.begin(), x.end());
  const double n = (double)x.size();
  const boost::math::normal_distribution<double> normal;
  std::vector<std::pair<double, double>> out;
  out.reserve(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    out.emplace_back(boost::math::quantile(normal, ((double)i + 1 - 0.375) / (n + 0.25)), x[i]);
  return out;
}

std::string templateName(const std::string& templ) {
  const size_t dot = templ.rfind('.');
  return dot == std::string::npos ? templ : templ.substr(dot + 1);
}

namespace {

// The vectors run in parallel, one entry per data row; NaN marks a value the data does not give,
// except in id, which falls back to the row number.
struct GraphData {
  std::vector<double> resid, pred, actual, leverage, id;
  std::string idTitle = "Observation";
};

// An entry of the right name but neither Number nor Integer is passed over. A stored NaN is
// returned as it is, not replaced by the fallback.
double dynNumber(const OutItem& g, const std::string& name, double fallback) {
  for (const auto& [n, v] : g.dynamics)
    if (n == name) {
      if (v.kind == OutValue::Number) return v.num;
      if (v.kind == OutValue::Integer) return (double)v.i;
    }
  return fallback;
}

std::string dynText(const OutItem& g, const std::string& name) {
  for (const auto& [n, v] : g.dynamics)
    if (n == name && v.kind == OutValue::Text) return v.text;
  return std::string();
}

bool readData(const OutItem& d, GraphData& out) {
  int cr = -1, cp = -1, ca = -1, cl = -1, ci = -1;
  for (size_t c = 0; c < d.columns.size(); ++c) {
    const OutColumn& col = d.columns[c];
    if (col.name == "Residual") cr = (int)c;
    else if (col.name == "Predict") cp = (int)c;
    else if (col.name == "Actual") ca = (int)c;
    else if (col.name == "Leverage") cl = (int)c;
    // The id is found by role, apart from the name tests, so a column such as Predict can serve as
    // both.
    if (col.role == "Id") {
      ci = (int)c;
      out.idTitle = col.label.empty() ? col.name : col.label;
    }
  }
  if (cr < 0) return false;
  // Only a Number cell counts; another kind, a short row or an absent column (index -1) gives NaN.
  auto value = [](const std::vector<OutCell>& row, int c) {
    return c >= 0 && (size_t)c < row.size() && row[(size_t)c].raw.kind == OutValue::Number ? row[(size_t)c].raw.num
                                                                                              : NAN;
  };
  for (size_t r = 0; r < d.rows.size(); ++r) {
    const auto& row = d.rows[r];
    out.resid.push_back(value(row, cr));
    out.pred.push_back(value(row, cp));
    out.actual.push_back(value(row, ca));
    out.leverage.push_back(value(row, cl));
    const double idv = value(row, ci);
    out.id.push_back(ok(idv) ? idv : (double)(r + 1));
  }
  return true;
}

ordered_json axis(const std::string& field, const std::string& title, const char* type = "quantitative") {
  return ordered_json{{"field", field}, {"type", type}, {"title", title}};
}

// Draws a line at any value, not just 0. It carries a one-row data set of its own, so it does not
// repeat for each row of the chart. The dash argument acts as a flag: its text is not used.
ordered_json zeroRule(const std::string& field, double at, const char* dash = nullptr) {
  ordered_json m = {{"type", "rule"}, {"color", "#888"}};
  if (dash) m["strokeDash"] = ordered_json::array({4, 4});
  return ordered_json{{"data", {{"values", ordered_json::array({ordered_json{{"v", at}}})}}},
                      {"mark", m},
                      {"encoding", {{field, {{"field", "v"}, {"type", "quantitative"}}}}}};
}

// Points of a series against the ID, with reference lines at `refs`.
ordered_json byObservation(const GraphData& d, const std::vector<double>& y, const std::string& yTitle,
                           const std::vector<double>& refs, bool needles) {
  ordered_json values = ordered_json::array();
  for (size_t i = 0; i < y.size(); ++i) values.push_back({{"id", d.id[i]}, {"y", num(y[i])}});
  ordered_json layers = ordered_json::array();
  ordered_json enc = {{"x", axis("id", d.idTitle)}, {"y", axis("y", yTitle)}};
  // The stems run from 0 to each value and go in first, so the points are drawn over them.
  if (needles) {
    ordered_json rule = {{"mark", {{"type", "rule"}, {"color", "#1f5f99"}}},
                         {"encoding", {{"x", axis("id", d.idTitle)}, {"y", axis("y", yTitle)}, {"y2", {{"datum", 0}}}}}};
    layers.push_back(rule);
  }
  layers.push_back({{"mark", {{"type", "point"}, {"filled", true}, {"color", "#1f5f99"}}}, {"encoding", enc}});
  for (double r : refs) layers.push_back(zeroRule("y", r, r == 0 ? nullptr : "dash"));
  return ordered_json{{"data", {{"values", values}}}, {"layer", layers}};
}

ordered_json lagChart(const std::vector<double>& vals, const std::string& yTitle, double band, bool fromLag1) {
  ordered_json values = ordered_json::array();
  // The index is the lag. Lag 0 is skipped on request, since it is 1 wherever it is defined and
  // tells nothing.
  for (size_t k = fromLag1 ? 1 : 0; k < vals.size(); ++k) values.push_back({{"lag", (int)k}, {"v", num(vals[k])}});
  ordered_json enc = {{"x", axis("lag", "Lag")}, {"y", axis("v", yTitle)}};
  ordered_json layers = ordered_json::array();
  layers.push_back({{"mark", {{"type", "rule"}, {"color", "#1f5f99"}, {"strokeWidth", 3}}},
                    {"encoding", {{"x", axis("lag", "Lag")}, {"y", axis("v", yTitle)}, {"y2", {{"datum", 0}}}}}});
  layers.push_back({{"mark", {{"type", "point"}, {"filled", true}, {"color", "#1f5f99"}}}, {"encoding", enc}});
  layers.push_back(zeroRule("y", 0));
  if (ok(band) && band > 0) {
    layers.push_back(zeroRule("y", band, "dash"));
    layers.push_back(zeroRule("y", -band, "dash"));
  }
  return ordered_json{{"data", {{"values", values}}}, {"layer", layers}};
}

// The body of one graph kind (without size or title).
ordered_json body(const std::string& kind, const GraphData& d, const OutItem& g) {
  const double mse = dynNumber(g, "MSE", NAN);
  size_t n = 0;
  for (double r : d.resid) n += ok(r) ? 1 : 0;
  double msev = mse;
  if (!ok(msev)) {
    // A direct graph gets no MSE: the residuals' own mean square.
    double s = 0;
    for (double r : d.resid)
      if (ok(r)) s += r * r;
    // df is 0 when absent. A sum of squares of 12 with n = 8 and df = 2 gives 12 / 6 = 2; n must
    // exceed df or the result is NaN.
    const double df = dynNumber(g, "df", 0);
    msev = n > df ? s / ((double)n - df) : NAN;
  }
  // Both spellings are tried before the default, because names match by case. The default stops at
  // n - 1, the last lag with a pair of values: 10 residuals give 9 lags.
  const int nlags = (int)dynNumber(g, "NLags", dynNumber(g, "nlags", std::min<double>(25, (double)n - 1)));
  // About the 95% limits for the autocorrelations of white noise; 100 residuals give 0.2.
  const double band = n > 0 ? 2.0 / std::sqrt((double)n) : NAN;
  if (kind == "ResidualPlot") return byObservation(d, d.resid, "Residual", {0}, false);
  if (kind == "StudentResidualPlot") {
    const double t = dynNumber(g, "tVal", NAN);
    const double lim = ok(t) ? t : 2.0;
    return byObservation(d, studentized(d.resid, d.leverage, msev), "Studentized Residual", {0, lim, -lim}, false);
  }
  if (kind == "CooksD") {
    // Falls back to 1 because cooksD gives NaN unless p is positive.
    const double p = dynNumber(g, "df", 1);
    return byObservation(d, cooksD(d.resid, d.leverage, msev, p), "Cook's D", {n > 0 ? 4.0 / (double)n : NAN},
                         true);
  }
  if (kind == "FitPlot") {
    ordered_json values = ordered_json::array();
    // Starting from opposite infinities, lo and hi stay non-finite when no value is finite, and
    // the diagonal is left out. Otherwise it runs from (lo, lo) to (hi, hi), where predicted
    // equals actual.
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < d.pred.size(); ++i) {
      values.push_back({{"p", num(d.pred[i])}, {"a", num(d.actual[i])}});
      for (double v : {d.pred[i], d.actual[i]})
        if (ok(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    ordered_json layers = ordered_json::array();
    if (ok(lo) && ok(hi))
      layers.push_back({{"data", {{"values", ordered_json::array({{{"p", lo}, {"a", lo}}, {{"p", hi}, {"a", hi}}})}}},
                        {"mark", {{"type", "line"}, {"color", "#888"}, {"strokeDash", {4, 4}}}},
                        {"encoding", {{"x", axis("p", "Predicted")}, {"y", axis("a", "Actual")}}}});
    layers.push_back({{"mark", {{"type", "point"}, {"filled", true}, {"color", "#1f5f99"}}},
                      {"encoding", {{"x", axis("p", "Predicted")}, {"y", axis("a", "Actual")}}}});
    return ordered_json{{"data", {{"values", values}}}, {"layer", layers}};
  }
  if (kind == "QQPlot") {
    // One point per residual: the i-th smallest against the normal
    // quantile of its plotting position; the line is the normal law of
    // the fit's error variance.
    ordered_json values = ordered_json::array();
    const double sd = ok(msev) && msev > 0 ? std::sqrt(msev) : 1;
    for (const auto& [q, r] : qqPoints(d.resid)) values.push_back({{"q", q}, {"value", r}, {"ref", q * sd}});
    ordered_json layers = ordered_json::array();
    layers.push_back({{"mark", {{"type", "line"}, {"color", "#888"}, {"strokeDash", {4, 4}}}},
                      {"encoding", {{"x", axis("q", "Quantile")}, {"y", axis("ref", "Residual")}}}});
    layers.push_back({{"mark", {{"type", "point"}, {"filled", true}, {"color", "#1f5f99"}}},
                      {"encoding", {{"x", axis("q", "Quantile")}, {"y", axis("value", "Residual")}}}});
    return ordered_json{{"data", {{"values", values}}}, {"layer", layers}};
  }
  if (kind == "ResidualHistogram") {
    ordered_json values = ordered_json::array();
    for (double r : d.resid)
      if (ok(r)) values.push_back({{"r", r}});
    // Bins the residuals, counts each bin, adds the total to each row and turns counts into
    // shares: 5 of 20 residuals give 25. The x encoding then says the data is already binned, so
    // that it is not binned again.
    ordered_json tf = ordered_json::array(
        {{{"bin", true}, {"field", "r"}, {"as", "bin"}},
         {{"aggregate", {{{"op", "count"}, {"as", "count"}}}}, {"groupby", {"bin", "bin_end"}}},
         {{"joinaggregate", {{{"op", "sum"}, {"field", "count"}, {"as", "total"}}}}},
         {{"calculate", "100 * datum.count / datum.total"}, {"as", "percent"}}});
    return ordered_json{
        {"data", {{"values", values}}},
        {"transform", tf},
        {"mark", {{"type", "bar"}, {"color", "#9ab8d8"}, {"stroke", "#1f5f99"}}},
        {"encoding",
         {{"x", {{"field", "bin"}, {"type", "quantitative"}, {"bin", {{"binned", true}}}, {"title", "Residual"}}},
          {"x2", {{"field", "bin_end"}}},
          {"y", axis("percent", "Percent")}}}};
  }
  if (kind == "ACFPlot") return lagChart(acf(d.resid, nlags), "ACF", band, true);
  // The autocorrelations reach the same lag as the request, as durbinLevinson needs rho up to its
  // order.
  if (kind == "PACFPlot") return lagChart(pacf(acf(d.resid, nlags), nlags), "PACF", band, true);
  if (kind == "IACFPlot") return lagChart(iacf(d.resid, nlags), "IACF", band, true);
  return nullptr;
}

// Panel switches and the kind each one draws, in the order of the page.
const std::pair<const char*, const char*> kPanelKinds[] = {
    {"_residualplot", "ResidualPlot"}, {"_StudentResidualPlot", "StudentResidualPlot"}, {"_FitPlot", "FitPlot"},
    {"_cooksd", "CooksD"}, {"_QQPlot", "QQPlot"}, {"_ResidualHistogram", "ResidualHistogram"},
    {"_ACFPlot", "ACFPlot"}, {"_PACFPlot", "PACFPlot"}, {"_IACFPlot", "IACFPlot"},
};

// Keys must match the kinds in body and kPanelKinds; a kind not listed is titled with its own
// name.
const char* kTitles[][2] = {
    {"ResidualPlot", "Residuals"}, {"StudentResidualPlot", "Studentized Residuals"}, {"FitPlot", "Predicted vs. Actual"},
    {"CooksD", "Cook's D"}, {"QQPlot", "Q-Q Plot of Residuals"}, {"ResidualHistogram", "Distribution of Residuals"},
    {"ACFPlot", "Residual Autocorrelation"}, {"PACFPlot", "Residual Partial Autocorrelation"},
    {"IACFPlot", "Residual Inverse Autocorrelation"},
};

std::string kindTitle(const std::string& kind) {
  for (const auto& t : kTitles)
    if (kind == t[0]) return t[1];
  return kind;
}

// A graph's title, with the caption the module gives a "Predicted vs.
// Actual" graph that has no points (an equation in general form) as its
// subtitle.
ordered_json captioned(const std::string& title, const std::string& kind, const OutItem& g) {
  const std::string caption = kind == "FitPlot" ? dynText(g, "_FitCaption") : std::string();
  if (caption.empty()) return title;
  return ordered_json{{"text", title}, {"subtitle", caption}};
}

}  // namespace

ordered_json chartSpec(const OutItem& g) {
  if (!g.data) return nullptr;
  GraphData d;
  if (!readData(*g.data, d)) return nullptr;
  const std::string kind = templateName(g.path);
  const std::string dep = dynText(g, "_DepLabel");
  ordered_json spec = ordered_json::object();
  if (kind == "DiagnosticsPanel") {
    const int cols = std::max(1, (int)dynNumber(g, "_columns", 3));
    const int rows = std::max(1, (int)dynNumber(g, "_rows", 1));
    const double height = dynNumber(g, "_height", 480);
    // Shares the height among rows, less 60, but not below 120: a height of 480 gives 420 for one
    // row, 180 for two and, instead of 100, 120 for three.
    const int cellH = std::max(120, (int)(height / rows) - 60);
    ordered_json cells = ordered_json::array();
    for (const auto& [sw, k] : kPanelKinds) {
      // Off unless the switch is present and exactly 1.
      if (dynNumber(g, sw, 0) != 1.0) continue;
      ordered_json b = body(k, d, g);
      if (b.is_null()) continue;
      b["title"] = captioned(kindTitle(k), k, g);
      b["width"] = 220;
      b["height"] = cellH;
      cells.push_back(b);
    }
    if (cells.empty()) return nullptr;
    std::string title = dynText(g, "title");
    const std::string of = dynText(g, "oftitle");
    spec["title"] = {{"text", title + (dep.empty() ? "" : " for " + dep)}, {"subtitle", of}};
    spec["columns"] = cols;
    spec["concat"] = cells;
    return spec;
  }
  ordered_json b = body(kind, d, g);
  if (b.is_null()) return nullptr;
  for (auto it = b.begin(); it != b.end(); ++it) spec[it.key()] = it.value();
  // Names match by case: a single graph reads "Title", a panel "title".
  std::string title = dynText(g, "Title");
  if (title.empty()) title = kindTitle(kind);
  spec["title"] = captioned(title + (dep.empty() ? "" : " for " + dep), kind, g);
  spec["width"] = 420;
  spec["height"] = 260;
  return spec;
}

namespace {

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string cellText(const std::vector<OutCell>& row, int c) {
  return c >= 0 && (size_t)c < row.size() ? trimmed(row[(size_t)c].text) : std::string();
}

// What a cell's mark means, in the order of the legend.
const char* const kMarks[][3] = {{"X", "Depends", "#1f5f99"}, {"L", "Lagged only", "#e08a1e"}, {".", "None", "#eef2f7"}};

}  // namespace

ordered_json matrixGraphSpec(const OutItem& t) {
  if ((t.kind != "table" && t.kind != "data") || t.path != "kym.model.Graph") return nullptr;
  int cVar = -1, cBlock = -1, cExo = -1;
  std::vector<int> vars;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const OutColumn& col = t.columns[c];
    // The role comes first, so a matrix column that happens to be named Block is still a matrix
    // column.
    if (col.role == "Var") vars.push_back((int)c);
    else if (col.name == "Variable") cVar = (int)c;
    else if (col.name == "Block") cBlock = (int)c;
    else if (col.name == "Exogenous") cExo = (int)c;
  }
  if (cVar < 0 || vars.empty()) return nullptr;
  // Variables without an equation: starred in the header row (columns) and
  // in the Exogenous cell (rows).
  std::set<std::string> starred;
  // The set must be complete before a label is built, because axisName marks a variable alike on
  // both axes wherever the star stood.
  for (const auto& row : t.rows) {
    const std::string name = cellText(row, cVar);
    if (name.empty()) {
      for (int c : vars)
        if (cellText(row, c) == "*") starred.insert(t.columns[(size_t)c].name);
    } else if (cellText(row, cExo) == "*") {
      starred.insert(name);
    }
  }
  auto axisName = [&](const std::string& n) { return starred.count(n) ? n + " *" : n; };
  ordered_json colOrder = ordered_json::array(), rowOrder = ordered_json::array();
  // Keeps the table's order; without an explicit sort Vega-Lite orders nominal values
  // alphabetically.
  for (int c : vars) colOrder.push_back(axisName(t.columns[(size_t)c].name));
  ordered_json values = ordered_json::array();
  for (const auto& row : t.rows) {
    const std::string name = cellText(row, cVar);
    if (name.empty()) continue;
    rowOrder.push_back(axisName(name));
    const std::string block = cellText(row, cBlock);
    for (int c : vars) {
      const std::string mark = cellText(row, c);
      const char* meaning = nullptr;
      for (const auto& m : kMarks)
        if (mark == m[0]) meaning = m[1];
      // A blank or unknown mark leaves the square empty.
      if (!meaning) continue;
      values.push_back({{"row", axisName(name)},
                        {"col", axisName(t.columns[(size_t)c].name)},
                        {"dep", meaning},
                        {"mark", mark},
                        {"block", block}});
    }
  }
  if (values.empty()) return nullptr;
  const std::string rowTitle = t.columns[(size_t)cVar].label.empty() ? "Variable" : t.columns[(size_t)cVar].label;
  const ordered_json x = {{"field", "col"},   {"type", "nominal"}, {"sort", colOrder},
                          {"title", "Depends on"}, {"axis", {{"orient", "top"}, {"labelAngle", -45}}}};
  const ordered_json y = {{"field", "row"}, {"type", "nominal"}, {"sort", rowOrder}, {"title", rowTitle}};
  // Filled together from kMarks so that each meaning keeps its colour, even when the table lacks
  // one of them.
  ordered_json domain = ordered_json::array(), range = ordered_json::array();
  for (const auto& m : kMarks) {
    domain.push_back(m[1]);
    range.push_back(m[2]);
  }
  ordered_json tooltip = ordered_json::array({{{"field", "row"}, {"title", rowTitle}},
                                              {{"field", "col"}, {"title", "Depends on"}},
                                              {{"field", "dep"}, {"title", "Dependency"}}});
  if (cBlock >= 0) tooltip.push_back({{"field", "block"}, {"title", "Block"}});
  ordered_json cells = {
      {"mark", {{"type", "rect"}, {"stroke", "#ffffff"}}},
      {"encoding",
       {{"x", x},
        {"y", y},
        {"color", {{"field", "dep"}, {"type", "nominal"}, {"title", "Dependency"},
                   {"scale", {{"domain", domain}, {"range", range}}}}},
        {"tooltip", tooltip}}}};
  // The letters lie over the squares, and '.' squares get none.
  ordered_json letters = {{"transform", ordered_json::array({{{"filter", "datum.mark != '.'"}}})},
                          {"mark", {{"type", "text"}, {"color", "#ffffff"}, {"fontWeight", "bold"}}},
                          {"encoding", {{"x", x}, {"y", y}, {"text", {{"field", "mark"}}}}}};
  ordered_json spec = ordered_json::object();
  spec["title"] = t.title.empty() ? t.name : t.title;
  spec["data"] = {{"values", values}};
  // A fixed 24 pixels per column, so the chart grows with the table: 10 variables take 240.
  spec["width"] = {{"step", 24}};
  spec["height"] = {{"step", 24}};
  spec["layer"] = ordered_json::array({cells, letters});
  return spec;
}

}  // namespace minihost::charts
