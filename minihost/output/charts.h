// The stand-in host's graph templates: each fit-diagnostic template a
// procedure requests is drawn as a Vega-Lite specification built from the
// graph's data object and its dynamic variables; the block analysis's
// dependency graph tables are drawn as grids. The statistics the
// templates show (studentized residuals, Cook's D, autocorrelations) are
// computed here from the data; missing values stay missing.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "minihost/output/document.h"

namespace minihost::charts {

// r / sqrt(mse (1 - h)); missing where r or h is missing, h >= 1 or mse <= 0.
std::vector<double> studentized(const std::vector<double>& resid, const std::vector<double>& leverage, double mse);
// r^2 h / (p mse (1 - h)^2), p the number of parameters.
std::vector<double> cooksD(const std::vector<double>& resid, const std::vector<double>& leverage, double mse,
                           double p);
// Sample autocorrelations of lags 0..nlags (about the mean, divisor n);
// the missing values are dropped first.
std::vector<double> acf(const std::vector<double>& x, int nlags);
// Partial autocorrelations of lags 1..nlags from the autocorrelations
// (Durbin-Levinson); element 0 is 1.
std::vector<double> pacf(const std::vector<double>& rho, int nlags);
// Inverse autocorrelations of lags 0..nlags: the autocorrelations of the
// dual process of the autoregression fitted by Yule-Walker of order
// min(nlags, n / 4) (at least 1).
std::vector<double> iacf(const std::vector<double>& x, int nlags);
// The points of a normal Q-Q plot: the non-missing values in ascending
// order, the i-th of n (from 1) against the standard normal quantile of
// (i - 3/8) / (n + 1/4).
std::vector<std::pair<double, double>> qqPoints(const std::vector<double>& x);

// The Vega-Lite specification of a graph; null when the template is not
// one this host draws or the graph has no data.
nlohmann::ordered_json chartSpec(const OutItem& graph);
// A dependency graph table of the block analysis (a table published with
// the path "kym.model.Graph"): its variable columns as a grid of cells
// coloured by their mark ("X" depends, "L" through lagged uses only, "."
// none), rows and columns in the table's order, variables without an
// equation starred on both axes as the table's footnote says. Null for any
// other object.
nlohmann::ordered_json matrixGraphSpec(const OutItem& table);
// The template's short name ("ResidualPlot" for "KYM.Model.Graphics.ResidualPlot").
std::string templateName(const std::string& templ);

}  // namespace minihost::charts
