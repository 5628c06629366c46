// Shapes of the Dickey-Fuller response surfaces.
//
// A surface is a list of units. A unit covers one function, one period d and
// a band of n; it clamps the statistic, selects a region of the clamped value
// x, shifts it to u = x + shift and evaluates
//   z = (P_0(u) + r (P_1(u) + r (P_2(u) + ...))) / den(u)
// with r a function of n and den one of: 1, 1 + u^2 D(u^2), a full
// polynomial E(u) (stored with E's constant term), or 1 + u^2 (c0 + c1 u^4).
// Polynomial i may carry a factor u^low[i]. Per-n units hold one row of
// coefficients per n. The first unit (in table order) whose band and region
// hold the arguments is used. The evaluator and the fitting tool
// (tools/dfsim) share this table, so the fitted coefficients always follow
// the evaluated shape.
#pragma once
#include <cmath>
#include <cstdint>

namespace dfshape {

enum Fn : uint8_t { kRhoZero, kRhoSingle, kRhoTrend, kTauZero, kTauSingle, kTauTrend };
enum RKind : uint8_t { kRNone, kROverN, kRSqrtOverN, kRInvSqrtNMinus };
enum Den : uint8_t { kDenNone, kDenSq, kDenFull, kDenSparse };
enum Src : uint8_t { kGen, kGiven };

inline constexpr double kInf = HUGE_VAL;
inline constexpr int kNMax = 2147483647;

struct Unit {
  Fn fn;
  int d;
  int nlo, nhi;   // inclusive band of n
  bool perN;      // one coefficient row per n
  double clo, chi;  // x = min(max(s, clo), chi)
  int clampOnlyN;   // when nonzero the clamp holds only for this n
  double xlo, xhi;  // region of x
  bool loOpen, hiOpen;
  double shift;
  RKind rkind;
  double rc;
  int npoly;
  int cnt[5];
  int low[5];
  Den den;
  int dcnt;
  Src src;
  int givenOff;  // offset into kGiven when src == kGiven
  int alias;     // >= 0: uses the coefficients of that unit
  bool fail;     // arguments here are outside the surface
};

// Coefficients per row.
constexpr int row_size(const Unit& u) {
  int k = u.dcnt;
  for (int i = 0; i < u.npoly; ++i) k += u.cnt[i];
  return k;
}

constexpr int rows(const Unit& u) { return u.perN ? u.nhi - u.nlo + 1 : 1; }

// ------------------------------------------------------------ given rows
// Zero-mean rho, d = 1, n >= 30: A (12), B (12), D (5); then the linear
// pieces (t0, t1) of the trend rho for n = 4 .. 9.
inline constexpr double kGivenCoef[] = {
    0.47676110803551, 0.64656934232347, 1.8058207191745, 2.5478119111871,
    1.3548166434324, 0.93147889557502, 0.12504449837468, 0.029742328188884,
    0.00083651806617018, 5.1577907589126e-05, 4.6493391698333e-09, 1.2813917866475e-12,
    -0.012979551813262, -0.018285235497368, -0.074970795635281, -0.034414198352535,
    -0.049959307550975, -0.034410419900956, -0.013694073134927, -0.001491502282376,
    -9.9106464430529e-05, 2.3209352646983e-06, 1.0636999287947e-08, 3.1637222122489e-13,
    3.4271808481127, 1.3220370203622, 0.071829661603644, 0.00030953475915697,
    1.558230814359e-08,
    2.372422847516, 0.035303826156229, 2.8547813677063, 0.044692197311344,
    3.2020237202549, 0.052356168551945, 3.4810236246384, 0.060417486908836,
    3.6961532083666, 0.06603345218631, 3.8773399514909, 0.071588231777748};
inline constexpr int kGivenPairs = 29;  // offset of pair n = 4

// ------------------------------------------------------------ the units
// Builders keep the table readable.
constexpr Unit U(Fn fn, int d, int nlo, int nhi, double clo, double chi, RKind rk, double rc,
                 int npoly, int c0, int c1, int c2, int c3, int c4, Den den, int dcnt) {
  return Unit{fn,  d,   nlo,  nhi, false,       clo, chi,  0,    -kInf, kInf,
              false, false, 0.0, rk, rc, npoly, {c0, c1, c2, c3, c4}, {0, 0, 0, 0, 0},
              den, dcnt, kGen, 0, -1, false};
}
constexpr Unit perN(Unit u) { u.perN = true; return u; }
constexpr Unit region(Unit u, double lo, bool loOpen, double hi, bool hiOpen) {
  u.xlo = lo; u.loOpen = loOpen; u.xhi = hi; u.hiOpen = hiOpen; return u;
}
constexpr Unit at(Unit u, double shift) { u.shift = shift; return u; }
constexpr Unit given(Unit u, int off) { u.src = kGiven; u.givenOff = off; return u; }
constexpr Unit aliasOf(Unit u, int idx) { u.alias = idx; return u; }
constexpr Unit lowPow(Unit u, int i, int p) { u.low[i] = p; return u; }
constexpr Unit onlyN(Unit u, int n) { u.clampOnlyN = n; return u; }
constexpr Unit failing(Unit u) { u.fail = true; return u; }
// Split at p: set 1 for x >= p at x + s1, set 2 below at x + s2.
constexpr Unit upper(Unit u, double p, double s1) { return at(region(u, p, false, kInf, false), s1); }
constexpr Unit lower(Unit u, double p, double s2) { return at(region(u, -kInf, false, p, true), s2); }

constexpr double I = kInf;
constexpr int M = kNMax;

inline constexpr Unit kUnits[] = {
    // ---------------- rho, zero mean (statistic raised to at least -28)
    /*0*/ given(U(kRhoZero, 1, 30, M, -28, 6, kROverN, 50, 2, 12, 12, 0, 0, 0, kDenSq, 5), 0),
    /*1*/ perN(region(U(kRhoZero, 1, 5, 9, -28, 70, kRNone, 0, 1, 10, 0, 0, 0, 0, kDenNone, 0), -8, false, 2, false)),
    /*2*/ perN(U(kRhoZero, 1, 5, 10, -28, 7.5, kRNone, 0, 1, 8, 0, 0, 0, 0, kDenSq, 3)),
    /*3*/ perN(U(kRhoZero, 1, 11, 29, -28, 6.5, kRNone, 0, 1, 8, 0, 0, 0, 0, kDenSq, 3)),
    /*4*/ U(kRhoZero, 2, 5, 10, -28, 30, kRSqrtOverN, 1, 3, 7, 7, 7, 0, 0, kDenFull, 6),
    /*5*/ U(kRhoZero, 2, 11, 19, -28, 30, kRSqrtOverN, 1, 3, 7, 7, 7, 0, 0, kDenFull, 6),
    /*6*/ U(kRhoZero, 2, 20, 39, -28, 30, kRSqrtOverN, 20, 4, 8, 8, 8, 6, 0, kDenSq, 3),
    /*7*/ U(kRhoZero, 2, 40, M, -28, 8, kROverN, 1, 2, 8, 8, 0, 0, 0, kDenSq, 3),
    /*8*/ U(kRhoZero, 4, 8, 59, -28, 20, kRSqrtOverN, 8, 5, 10, 10, 10, 10, 10, kDenSq, 4),
    /*9*/ U(kRhoZero, 4, 60, M, -28, 10, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*10*/ U(kRhoZero, 6, 12, 89, -28, 21, kRSqrtOverN, 12, 5, 10, 10, 10, 10, 10, kDenSq, 4),
    /*11*/ U(kRhoZero, 6, 90, M, -28, 11, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*12*/ U(kRhoZero, 12, 24, 119, -28, 25, kRSqrtOverN, 1, 4, 6, 6, 6, 6, 0, kDenSq, 2),
    /*13*/ U(kRhoZero, 12, 120, M, -28, 15, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),

    // ---------------- rho, single mean
    /*14*/ perN(region(U(kRhoSingle, 1, 5, 10, -28, 20, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -7, false, 0, false)),
    /*15*/ perN(at(U(kRhoSingle, 1, 5, 10, -28, 20, kRNone, 0, 1, 12, 0, 0, 0, 0, kDenSq, 5), 3)),
    /*16*/ U(kRhoSingle, 1, 11, 29, -28, 10, kRSqrtOverN, 10, 3, 8, 8, 8, 0, 0, kDenSq, 3),
    /*17*/ U(kRhoSingle, 1, 30, M, -28, 6, kROverN, 1, 2, 8, 8, 0, 0, 0, kDenSq, 3),
    /*18*/ at(U(kRhoSingle, 2, 5, 8, -I, I, kRInvSqrtNMinus, 2, 3, 8, 8, 6, 0, 0, kDenSq, 3), 3),
    /*19*/ at(U(kRhoSingle, 2, 9, 14, -I, 12, kRInvSqrtNMinus, 8, 3, 8, 8, 6, 0, 0, kDenSq, 3), 3),
    /*20*/ at(U(kRhoSingle, 2, 15, 20, -I, I, kRInvSqrtNMinus, 14, 3, 8, 8, 6, 0, 0, kDenSq, 3), 3),
    /*21*/ at(U(kRhoSingle, 2, 21, 26, -I, I, kRInvSqrtNMinus, 20, 3, 8, 8, 6, 0, 0, kDenSq, 3), 3),
    /*22*/ U(kRhoSingle, 2, 27, 35, -37, 7.5, kRSqrtOverN, 26, 3, 8, 8, 8, 0, 0, kDenSq, 3),
    /*23*/ U(kRhoSingle, 2, 36, 50, -37, 7.5, kRSqrtOverN, 36, 4, 8, 8, 8, 8, 0, kDenSq, 3),
    /*24*/ U(kRhoSingle, 2, 51, M, -37, 7.5, kROverN, 1, 2, 8, 8, 0, 0, 0, kDenSq, 3),
    // d = 4, n 8-16: one pair of sets for u = x + 3 >= 0 and < 0; the clamp
    // is 28 for n 8-9 and 18 for n 10-16.
    /*25*/ upper(U(kRhoSingle, 4, 8, 9, -28, 28, kRSqrtOverN, 8, 3, 7, 7, 6, 0, 0, kDenSq, 3), -3, 3),
    /*26*/ lower(U(kRhoSingle, 4, 8, 9, -28, 28, kRSqrtOverN, 8, 3, 8, 8, 6, 0, 0, kDenSq, 3), -3, 3),
    /*27*/ aliasOf(upper(U(kRhoSingle, 4, 10, 16, -28, 18, kRSqrtOverN, 8, 3, 7, 7, 6, 0, 0, kDenSq, 3), -3, 3), 25),
    /*28*/ aliasOf(lower(U(kRhoSingle, 4, 10, 16, -28, 18, kRSqrtOverN, 8, 3, 8, 8, 6, 0, 0, kDenSq, 3), -3, 3), 26),
    /*29*/ U(kRhoSingle, 4, 17, 59, -28, 15, kRInvSqrtNMinus, 7, 5, 8, 8, 8, 8, 8, kDenSq, 2),
    /*30*/ U(kRhoSingle, 4, 60, M, -28, 10, kROverN, 60, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*31*/ U(kRhoSingle, 6, 12, 29, -28, 30, kRSqrtOverN, 12, 5, 10, 10, 8, 8, 8, kDenSq, 4),
    /*32*/ U(kRhoSingle, 6, 30, 45, -28, 10, kRSqrtOverN, 30, 3, 10, 10, 8, 0, 0, kDenSq, 4),
    /*33*/ U(kRhoSingle, 6, 46, 60, -28, 10, kRSqrtOverN, 48, 3, 10, 10, 8, 0, 0, kDenSq, 4),
    /*34*/ U(kRhoSingle, 6, 61, M, -28, 10, kROverN, 60, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*35*/ U(kRhoSingle, 12, 24, 70, -28, 30, kRInvSqrtNMinus, 21, 4, 10, 10, 8, 7, 0, kDenSq, 4),
    /*36*/ U(kRhoSingle, 12, 71, 120, -28, 15, kRSqrtOverN, 72, 4, 8, 8, 6, 6, 0, kDenSq, 3),
    /*37*/ U(kRhoSingle, 12, 121, M, -28, 15, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),

    // ---------------- rho, trend (s clamped to [-40, 40], w = s + 10)
    /*38*/ at(region(U(kRhoTrend, 1, 20, M, -40, 40, kROverN, 1, 2, 7, 7, 0, 0, 0, kDenSparse, 2), -10, true, I, false), 10),
    /*39*/ lowPow(at(region(U(kRhoTrend, 1, 20, M, -40, 40, kROverN, 1, 3, 8, 6, 3, 0, 0, kDenNone, 0), -I, false, -10, false), 10), 2, 2),
    /*40*/ given(region(U(kRhoTrend, 1, 10, 19, -40, 40, kRSqrtOverN, 1, 3, 2, 2, 2, 0, 0, kDenNone, 0), 5, false, I, false), kGivenPairs),
    /*41*/ at(region(U(kRhoTrend, 1, 10, 19, -40, 40, kROverN, 1, 2, 8, 7, 0, 0, 0, kDenSq, 3), -10, true, 5, true), 10),
    /*42*/ at(region(U(kRhoTrend, 1, 10, 19, -40, 40, kROverN, 1, 3, 7, 7, 6, 0, 0, kDenNone, 0), -I, false, -10, false), 10),
    // n 5-9: the statistic unclamped, except for n = 8
    /*43*/ onlyN(given(perN(at(region(U(kRhoTrend, 1, 5, 9, -30, 15, kRNone, 0, 1, 2, 0, 0, 0, 0, kDenNone, 0), 10, false, I, false), -10)), kGivenPairs + 2), 8),
    /*44*/ onlyN(perN(at(region(U(kRhoTrend, 1, 5, 9, -30, 15, kRNone, 0, 1, 8, 0, 0, 0, 0, kDenNone, 0), -5, false, 10, true), 6)), 8),
    /*45*/ onlyN(perN(at(region(U(kRhoTrend, 1, 5, 9, -30, 15, kRNone, 0, 1, 8, 0, 0, 0, 0, kDenNone, 0), -15, false, -5, true), 16)), 8),
    /*46*/ onlyN(perN(at(region(U(kRhoTrend, 1, 5, 9, -30, 15, kRNone, 0, 1, 8, 0, 0, 0, 0, kDenNone, 0), -40, false, -15, true), 14)), 8),
    /*47*/ failing(region(U(kRhoTrend, 1, 5, 9, -I, I, kRNone, 0, 0, 0, 0, 0, 0, 0, kDenNone, 0), -I, false, -40, true)),

    // ---------------- tau, zero mean (split point -1)
    /*48*/ upper(U(kTauZero, 1, 20, M, -5, 5, kROverN, 1, 2, 10, 8, 0, 0, 0, kDenNone, 0), -1, 2),
    /*49*/ lower(U(kTauZero, 1, 20, M, -5, 5, kROverN, 1, 2, 10, 8, 0, 0, 0, kDenNone, 0), -1, 0),
    /*50*/ upper(U(kTauZero, 1, 10, 19, -6, 7, kRSqrtOverN, 1, 2, 9, 8, 0, 0, 0, kDenNone, 0), -1, 2),
    /*51*/ lower(U(kTauZero, 1, 10, 19, -6, 7, kRSqrtOverN, 1, 2, 9, 8, 0, 0, 0, kDenNone, 0), -1, 0),
    /*52*/ perN(region(U(kTauZero, 1, 5, 9, -6, 7, kRNone, 0, 1, 6, 0, 0, 0, 0, kDenNone, 0), 1, false, I, false)),
    /*53*/ perN(at(region(U(kTauZero, 1, 5, 9, -6, 7, kRNone, 0, 1, 6, 0, 0, 0, 0, kDenNone, 0), -1, true, 1, true), 2)),
    /*54*/ perN(region(U(kTauZero, 1, 5, 9, -6, 7, kRNone, 0, 1, 6, 0, 0, 0, 0, kDenNone, 0), -I, false, -1, false)),
    /*55*/ upper(U(kTauZero, 2, 20, M, -5, 5.24, kROverN, 1, 2, 11, 8, 0, 0, 0, kDenNone, 0), -1, 2),
    /*56*/ lower(U(kTauZero, 2, 20, M, -5, 5.24, kROverN, 1, 2, 11, 8, 0, 0, 0, kDenNone, 0), -1, 0),
    /*57*/ upper(U(kTauZero, 2, 5, 19, -6, 6, kRSqrtOverN, 6, 4, 9, 7, 5, 3, 0, kDenNone, 0), -1, 2),
    /*58*/ lower(U(kTauZero, 2, 5, 19, -6, 6, kRSqrtOverN, 6, 4, 9, 7, 5, 3, 0, kDenNone, 0), -1, 0),
    /*59*/ U(kTauZero, 4, 40, M, -5, 4, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*60*/ upper(U(kTauZero, 4, 8, 39, -5, 6, kRSqrtOverN, 1, 3, 8, 6, 5, 0, 0, kDenNone, 0), -1, 1),
    /*61*/ lower(U(kTauZero, 4, 8, 39, -5, 6, kRSqrtOverN, 1, 3, 8, 6, 5, 0, 0, kDenNone, 0), -1, 1),
    /*62*/ U(kTauZero, 6, 60, M, -5, 4, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*63*/ U(kTauZero, 6, 12, 59, -6, 5, kRSqrtOverN, 1, 3, 10, 10, 10, 0, 0, kDenSq, 4),
    /*64*/ U(kTauZero, 12, 120, M, -4, 4, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*65*/ upper(U(kTauZero, 12, 24, 119, -6, 5, kRSqrtOverN, 1, 3, 9, 6, 6, 0, 0, kDenNone, 0), -1, 1),
    /*66*/ lower(U(kTauZero, 12, 24, 119, -6, 5, kRSqrtOverN, 1, 3, 9, 6, 6, 0, 0, kDenNone, 0), -1, 1),

    // ---------------- tau, single mean (split point -1)
    /*67*/ perN(at(region(U(kTauSingle, 1, 5, 9, -10, 10, kRNone, 0, 1, 7, 0, 0, 0, 0, kDenNone, 0), -0.5, false, I, false), 2)),
    /*68*/ perN(region(U(kTauSingle, 1, 5, 9, -10, 10, kRNone, 0, 1, 7, 0, 0, 0, 0, kDenNone, 0), -2.5, false, -0.5, true)),
    /*69*/ perN(region(U(kTauSingle, 1, 5, 9, -10, 10, kRNone, 0, 1, 7, 0, 0, 0, 0, kDenNone, 0), -I, false, -2.5, true)),
    /*70*/ upper(U(kTauSingle, 1, 10, 19, -10, 10, kRSqrtOverN, 1, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 2),
    /*71*/ lower(U(kTauSingle, 1, 10, 19, -10, 10, kRSqrtOverN, 1, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 0),
    /*72*/ upper(U(kTauSingle, 1, 20, M, -5.5, 3, kROverN, 15, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 2),
    /*73*/ lower(U(kTauSingle, 1, 20, M, -5.5, 3, kROverN, 15, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 0),
    /*74*/ upper(U(kTauSingle, 2, 5, 19, -7, 5, kRSqrtOverN, 4, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 2),
    /*75*/ lower(U(kTauSingle, 2, 5, 19, -7, 5, kRSqrtOverN, 4, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 0),
    /*76*/ U(kTauSingle, 2, 20, M, -5, 3.5, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*77*/ upper(U(kTauSingle, 4, 8, 39, -6, 5, kRSqrtOverN, 8, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 1),
    /*78*/ lower(U(kTauSingle, 4, 8, 39, -6, 5, kRSqrtOverN, 8, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 0),
    /*79*/ U(kTauSingle, 4, 40, M, -5, 3.7, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),
    /*80*/ upper(U(kTauSingle, 6, 12, 59, -6, 5, kRSqrtOverN, 12, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 1),
    /*81*/ lower(U(kTauSingle, 6, 12, 59, -6, 5, kRSqrtOverN, 12, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 0),
    /*82*/ upper(U(kTauSingle, 6, 60, M, -5, 3.7, kROverN, 60, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 2),
    /*83*/ lower(U(kTauSingle, 6, 60, M, -5, 3.7, kROverN, 60, 2, 8, 7, 0, 0, 0, kDenNone, 0), -1, 0),
    /*84*/ upper(U(kTauSingle, 12, 24, 119, -6, 5, kRSqrtOverN, 24, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 1),
    /*85*/ lower(U(kTauSingle, 12, 24, 119, -6, 5, kRSqrtOverN, 24, 4, 8, 6, 6, 5, 0, kDenNone, 0), -1, 0),
    /*86*/ U(kTauSingle, 12, 120, M, -5, 3.55, kROverN, 1, 2, 10, 10, 0, 0, 0, kDenSq, 4),

    // ---------------- tau, trend (split point -2.5)
    /*87*/ upper(U(kTauTrend, 1, 16, M, -6.4, 1, kROverN, 15, 3, 9, 7, 5, 0, 0, kDenNone, 0), -2.5, 3),
    /*88*/ lower(U(kTauTrend, 1, 16, M, -6.4, 1, kROverN, 15, 3, 9, 7, 5, 0, 0, kDenNone, 0), -2.5, 2),
    /*89*/ upper(U(kTauTrend, 1, 10, 15, -8, 2.8, kRSqrtOverN, 1, 3, 10, 7, 5, 0, 0, kDenNone, 0), -2.5, 3),
    /*90*/ lower(U(kTauTrend, 1, 10, 15, -8, 2.8, kRSqrtOverN, 1, 3, 10, 7, 5, 0, 0, kDenNone, 0), -2.5, 2),
    /*91*/ perN(at(region(U(kTauTrend, 1, 5, 5, -40, 8, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -1, false, I, false), 2)),
    /*92*/ perN(at(region(U(kTauTrend, 1, 5, 5, -40, 8, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -3, false, -1, true), 2)),
    /*93*/ perN(at(region(U(kTauTrend, 1, 5, 5, -40, 8, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -I, false, -3, true), 2)),
    /*94*/ perN(at(region(U(kTauTrend, 1, 6, 9, -18, 2.75, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -1, false, I, false), 2)),
    /*95*/ perN(at(region(U(kTauTrend, 1, 6, 9, -18, 2.75, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -3, false, -1, true), 2)),
    /*96*/ perN(at(region(U(kTauTrend, 1, 6, 9, -18, 2.75, kRNone, 0, 1, 9, 0, 0, 0, 0, kDenNone, 0), -I, false, -3, true), 2)),
};
inline constexpr int kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);

// Offset of each generated unit's coefficients in the generated array
// (units with their own rows only; given and aliased units and failures hold
// none).
constexpr bool holds_rows(const Unit& u) { return u.src == kGen && u.alias < 0 && !u.fail; }
constexpr int gen_offset(int idx) {
  int off = 0;
  for (int i = 0; i < idx; ++i)
    if (holds_rows(kUnits[i])) off += rows(kUnits[i]) * row_size(kUnits[i]);
  return off;
}
inline constexpr int kGenCount = gen_offset(kUnitCount);

// The fitted coefficients (dfprob_tables.cpp, written by tools/dfsim).
extern const double kGenCoef[kGenCount];

// ------------------------------------------------------------ evaluation
inline double horner(const double* c, int m, double x) {
  double v = c[m];
  for (int k = m - 1; k >= 0; --k) v = v * x + c[k];
  return v;
}

inline double r_value(const Unit& u, int n) {
  switch (u.rkind) {
    case kROverN: return u.rc / n;
    case kRSqrtOverN: return std::sqrt(u.rc / n);
    case kRInvSqrtNMinus: return 1.0 / std::sqrt(n - u.rc);
    default: return 0.0;
  }
}

// Clamped value of s in the unit.
inline double clamp_x(const Unit& u, double s, int n) {
  if (u.clampOnlyN != 0 && n != u.clampOnlyN) return s;
  return std::fmin(std::fmax(s, u.clo), u.chi);
}

inline bool in_region(const Unit& u, double x) {
  if (u.loOpen ? !(x > u.xlo) : !(x >= u.xlo)) return false;
  if (u.hiOpen ? !(x < u.xhi) : !(x <= u.xhi)) return false;
  return true;
}

// z of one row at u for n.
inline double row_z(const Unit& un, const double* c, double u, int n) {
  const double r = r_value(un, n);
  double num = 0.0;
  const double* p = c;
  int offs[5];
  for (int i = 0; i < un.npoly; ++i) {
    offs[i] = static_cast<int>(p - c);
    p += un.cnt[i];
  }
  for (int i = un.npoly - 1; i >= 0; --i) {
    double v = horner(c + offs[i], un.cnt[i] - 1, u);
    if (un.low[i] != 0) v *= std::pow(u, un.low[i]);
    num = i == un.npoly - 1 ? v : v + r * num;
  }
  switch (un.den) {
    case kDenSq: return num / (1.0 + u * u * horner(p, un.dcnt - 1, u * u));
    case kDenFull: return num / horner(p, un.dcnt - 1, u);
    case kDenSparse: {
      const double w2 = u * u;
      return num / (1.0 + w2 * (p[0] + p[1] * w2 * w2));
    }
    default: return num;
  }
}

// Offsets of the generated rows, per unit.
struct GenOffsets {
  int at[kUnitCount];
};
constexpr GenOffsets make_offsets() {
  GenOffsets o{};
  for (int i = 0; i < kUnitCount; ++i) o.at[i] = gen_offset(i);
  return o;
}
inline constexpr GenOffsets kGenOffsets = make_offsets();

// The unit for (fn, d, n) and statistic s, with the clamped value in *x;
// -1 when no unit holds them.
inline int find_unit(Fn fn, int d, int n, double s, double* x) {
  for (int i = 0; i < kUnitCount; ++i) {
    const Unit& u = kUnits[i];
    if (u.fn != fn || u.d != d || n < u.nlo || n > u.nhi) continue;
    const double v = clamp_x(u, s, n);
    if (!in_region(u, v)) continue;
    *x = v;
    return i;
  }
  return -1;
}

// Coefficient row of unit idx for n; gen is the generated array.
inline const double* unit_row(int idx, int n, const double* gen) {
  const Unit& u0 = kUnits[idx];
  const int owner = u0.alias >= 0 ? u0.alias : idx;
  const Unit& u = kUnits[owner];
  const int row = u.perN ? (n - u.nlo) * row_size(u) : 0;
  if (u.src == kGiven) return kGivenCoef + u.givenOff + row;
  return gen + kGenOffsets.at[owner] + row;
}

// z at statistic s; false when the arguments fall in a failing unit or in
// none.
inline bool surface_z(Fn fn, int d, int n, double s, const double* gen, double* z) {
  double x = 0.0;
  const int idx = find_unit(fn, d, n, s, &x);
  if (idx < 0 || kUnits[idx].fail) return false;
  *z = row_z(kUnits[idx], unit_row(idx, n, gen), x + kUnits[idx].shift, n);
  return true;
}

}  // namespace dfshape
