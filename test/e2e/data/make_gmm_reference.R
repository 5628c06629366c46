# Reference values for the end-to-end GMM fits, computed once with R's gmm
# package (estimates and the test of the moment conditions) and with the
# two-step algebra written out below (covariances). Run from this directory:
#   Rscript make_gmm_reference.R > gmm_reference.txt
# Each line: case name value, where name is a parameter (estimate), SE_ and
# the parameter (standard error), or J (objective times N).
suppressMessages(library(gmm))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
n <- nrow(k)
kw <- function(kern, x) switch(kern, none = 0, Bartlett = ifelse(x <= 1, 1 - x, 0),
  Parzen = ifelse(x <= 0.5, 1 - 6 * x^2 + 6 * x^3, ifelse(x < 1, 2 * (1 - x)^3, 0)),
  "Quadratic Spectral" = { z <- 6 * pi * x / 5; 25 / (12 * pi^2 * x^2) * (sin(z) / z - cos(z)) })
# Sum over observations of the moment outer products plus the kernel
# weighted autocovariances and their transposes; M has one row per
# observation.
hac <- function(M, kern, bw) {
  V <- crossprod(M); T <- nrow(M)
  for (l in 1:(T - 1)) {
    w <- kw(kern, l / bw)
    if (w != 0) { G <- crossprod(M[(l + 1):T, , drop = FALSE], M[1:(T - l), , drop = FALSE]); V <- V + w * (G + t(G)) }
  }
  V
}
emit <- function(case, names, b, se, J) {
  for (i in seq_along(b)) cat(sprintf("%s %s %.12g\n%s SE_%s %.12g\n", case, names[i], b[i], case, names[i], se[i]))
  cat(sprintf("%s J %.12g\n", case, J))
}
# One equation of Klein's model I: consumption with the model's instruments.
y <- k$consump
X <- cbind(1, k$corpProf, k$corpProfLag, k$wages)
Z <- cbind(1, k$govExp, k$taxes, k$govWage, k$trend, k$capitalLag, k$corpProfLag, k$gnpLag)
f <- consump ~ corpProf + corpProfLag + wages
h <- ~ govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag
names1 <- c("A0", "A1", "A2", "A3")
P <- Z %*% solve(crossprod(Z)) %*% t(Z)
b2sls <- solve(t(X) %*% P %*% X, t(X) %*% P %*% y)
for (kc in list(c("NONE", "none"), c("BART", "Bartlett"), c("PARZEN", "Parzen"), c("QS", "Quadratic Spectral"))) {
  kern <- kc[2]; bw <- 2
  V1 <- hac(Z * as.vector(y - X %*% b2sls), kern, bw)
  W <- solve(V1)
  A <- t(X) %*% Z %*% W %*% t(Z) %*% X
  C <- solve(A)
  b <- C %*% t(X) %*% Z %*% W %*% t(Z) %*% y
  # The package's two-step estimates (a Bartlett kernel with bandwidth 0.5
  # weights no lag: the case without a kernel).
  fit <- gmm(f, h, data = k, vcov = "HAC", kernel = if (kern == "none") "Bartlett" else kern,
             bw = if (kern == "none") 0.5 else bw, prewhite = 0, centeredVcov = FALSE)
  stopifnot(max(abs(coef(fit) - b)) < 1e-8)
  u <- y - X %*% b
  V2 <- hac(Z * as.vector(u), kern, bw)
  Am <- C %*% t(X) %*% Z %*% W
  emit(paste0("GMM_", kc[1]), names1, coef(fit), sqrt(diag(Am %*% V2 %*% t(Am))), specTest(fit)$test[1])
  if (kc[1] == "BART") {
    # The same weight as a VDATA= data set: one triangle, last moment first.
    inst <- c("1", "govExp", "taxes", "govWage", "trend", "capitalLag", "corpProfLag", "gnpLag")
    rows <- NULL
    for (i in 8:1) for (j in 1:i)
      rows <- rbind(rows, data.frame(`_TYPE_` = "GMM", EQ_ROW = "consump", EQ_COL = "CONSUMP", INST_ROW = inst[i],
                                     INST_COL = toupper(inst[j]), VALUE = sprintf("%.17g", V1[i, j]),
                                     check.names = FALSE))
    write.csv(rows, "gmm_vdata.csv", row.names = FALSE, quote = FALSE)
    emit("GMM_BART_NOGEN", names1, coef(fit), sqrt(diag(C)), specTest(fit)$test[1])
    it <- gmm(f, h, data = k, type = "iterative", vcov = "HAC", kernel = kern, bw = bw, prewhite = 0,
              centeredVcov = FALSE, crit = 1e-12, itermax = 1000)
    emit("ITGMM_BART", names1, coef(it), sqrt(diag(vcov(it))), specTest(it)$test[1])
  }
}
# Kmenta's supply and demand system: two equations, four instruments, the
# moments of both equations weighted together.
m <- read.csv("../../../examples/data/kmenta.csv")
Zm <- cbind(1, m$income, m$farmPrice, m$trend)
Xd <- cbind(1, m$price, m$income)
Xs <- cbind(1, m$price, m$farmPrice, m$trend)
q <- m$consump
Pm <- Zm %*% solve(crossprod(Zm)) %*% t(Zm)
bd <- solve(t(Xd) %*% Pm %*% Xd, t(Xd) %*% Pm %*% q)
bs <- solve(t(Xs) %*% Pm %*% Xs, t(Xs) %*% Pm %*% q)
mom <- function(rd, rs) cbind(Zm * as.vector(rd), Zm * as.vector(rs))
V1 <- hac(mom(q - Xd %*% bd, q - Xs %*% bs), "none", 1)
W <- solve(V1)
# Moment sums g(b) = Zy - G b with G block diagonal.
G <- rbind(cbind(t(Zm) %*% Xd, matrix(0, 4, 4)), cbind(matrix(0, 4, 3), t(Zm) %*% Xs))
Zy <- c(t(Zm) %*% q, t(Zm) %*% q)
C <- solve(t(G) %*% W %*% G)
b <- C %*% t(G) %*% W %*% Zy
fit <- gmm(function(theta, x) {
  mom(x$consump - Xd %*% theta[1:3], x$consump - Xs %*% theta[4:7])
}, m, t0 = as.vector(b), vcov = "HAC", kernel = "Bartlett", bw = 0.5, prewhite = 0, centeredVcov = FALSE,
  weightsMatrix = W * nrow(m), method = "BFGS", control = list(reltol = 1e-14))
stopifnot(max(abs(coef(fit) - b) / abs(b)) < 1e-5)
rd <- q - Xd %*% b[1:3]; rs <- q - Xs %*% b[4:7]
V2 <- hac(mom(rd, rs), "none", 1)
Am <- C %*% t(G) %*% W
J <- t(Zy - G %*% b) %*% W %*% (Zy - G %*% b)
emit("KMENTA", c("D0", "D1", "D2", "S0", "S1", "S2", "S3"), b, sqrt(diag(Am %*% V2 %*% t(Am))), J)
# Klein's model I with instruments of each equation's own (consumption the
# common list with the intercept, investment and wages lists of their own
# without it): 8 + 5 + 5 moments, the first stage each equation's 2SLS.
# The weight is also written as a VDATA= data set of that order.
ys <- list(k$consump, k$invest, k$privWage)
Xs <- list(cbind(1, k$corpProf, k$corpProfLag, k$wages), cbind(1, k$corpProf, k$corpProfLag, k$capitalLag),
           cbind(1, k$gnp, k$gnpLag, k$trend))
instNames <- list(c("1", "govExp", "taxes", "govWage", "trend", "capitalLag", "corpProfLag", "gnpLag"),
                  c("corpProfLag", "capitalLag", "gnpLag", "govExp", "taxes"),
                  c("gnpLag", "trend", "govExp", "taxes", "govWage"))
Zs <- lapply(instNames, function(v) sapply(v, function(x) if (x == "1") rep(1, n) else k[[x]]))
r1 <- mapply(function(y, X, Z) { P <- Z %*% solve(crossprod(Z)) %*% t(Z); y - X %*% solve(t(X) %*% P %*% X, t(X) %*% P %*% y) },
             ys, Xs, Zs)
momo <- function(r) do.call(cbind, lapply(1:3, function(e) Zs[[e]] * r[, e]))
V1 <- hac(momo(r1), "none", 1)
W <- solve(V1)
G <- matrix(0, 18, 12); Zy <- numeric(18); off <- c(0, 8, 13); poff <- c(0, 4, 8)
for (e in 1:3) {
  ri <- off[e] + seq_len(ncol(Zs[[e]])); ci <- poff[e] + 1:4
  G[ri, ci] <- t(Zs[[e]]) %*% Xs[[e]]; Zy[ri] <- t(Zs[[e]]) %*% ys[[e]]
}
C <- solve(t(G) %*% W %*% G)
b <- C %*% t(G) %*% W %*% Zy
r2 <- sapply(1:3, function(e) ys[[e]] - Xs[[e]] %*% b[poff[e] + 1:4])
V2 <- hac(momo(r2), "none", 1)
Am <- C %*% t(G) %*% W
J <- t(Zy - G %*% b) %*% W %*% (Zy - G %*% b)
emit("OWNGMM", c("A0","A1","A2","A3","B0","B1","B2","B3","C0","C1","C2","C3"), b, sqrt(diag(Am %*% V2 %*% t(Am))), J)
eqn <- c("consump", "invest", "privWage")
lab <- do.call(rbind, lapply(1:3, function(e) data.frame(eq = eqn[e], inst = instNames[[e]])))
rows <- NULL
for (i in 1:18) for (j in 1:i)
  rows <- rbind(rows, data.frame(`_TYPE_` = "GMM", EQ_ROW = lab$eq[i], EQ_COL = lab$eq[j], INST_ROW = lab$inst[i],
                                 INST_COL = lab$inst[j], VALUE = sprintf("%.17g", V1[i, j]), check.names = FALSE))
write.csv(rows, "gmm_vdata_own.csv", row.names = FALSE, quote = FALSE)
