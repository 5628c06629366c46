# Chow tests after a single-equation 2SLS fit of Klein's data, computed
# directly from their definition: the subsample step is the regression of
# the projected residuals on the derivatives projected on the subsample's
# instruments, the subsample SSE is that of the unprojected linearised
# residuals e - X delta, and F = ((SSE - SSE1 - SSE2) (c1 + c2 - 2k)) /
# ((SSE1 + SSE2) k), missing when not positive. Run from this directory:
#   Rscript make_chow2sls_reference.R > chow2sls_reference.txt
# Each output line: key value (NaN for a missing F).
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
setups <- list(
  consump = list(y = "consump", x = c("corpProf", "corpProfLag", "wages"),
                 z = c("govExp", "govWage", "trend", "gnpLag")),
  invest = list(y = "invest", x = c("corpProf", "corpProfLag", "capitalLag"),
                z = c("taxes", "govWage", "capitalLag", "gnpLag")))
for (name in names(setups)) {
  s <- setups[[name]]
  obs <- seq_len(nrow(k))
  use <- complete.cases(k[, c(s$y, s$x, s$z)])
  X <- cbind(1, as.matrix(k[use, s$x])); Z <- cbind(1, as.matrix(k[use, s$z]))
  y <- k[use, s$y]; num <- obs[use]
  proj <- function(A, Zs) Zs %*% solve(crossprod(Zs), crossprod(Zs, A))
  Xh <- proj(X, Z)
  b <- solve(crossprod(Xh), crossprod(Xh, y))
  e <- as.vector(y - X %*% b)
  sse <- sum(e^2)
  kk <- ncol(X)
  for (bp in 9:13) {
    sub <- list(num <= bp - 1, num > bp - 1)
    part <- sapply(sub, function(i) {
      Xs <- X[i, , drop = FALSE]; Zs <- Z[i, , drop = FALSE]; es <- e[i]
      Xhs <- proj(Xs, Zs); ehs <- proj(es, Zs)
      d <- solve(crossprod(Xhs), crossprod(Xhs, ehs))
      c(sum((es - Xs %*% d)^2), sum(i))
    })
    den <- sum(part[2, ]) - 2 * kk
    F <- ((sse - sum(part[1, ])) * den) / (sum(part[1, ]) * kk)
    key <- sprintf("klein2sls_%s_chow%d", name, bp)
    out(paste0(key, "_sse12"), sum(part[1, ]) - sse)
    out(paste0(key, "_f"), if (F > 0) F else NaN)
    out(paste0(key, "_p"), if (F > 0) pf(F, kk, den, lower.tail = FALSE) else NaN)
    out(paste0(key, "_den"), den)
  }
}
