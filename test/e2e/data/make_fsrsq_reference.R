# First-stage R-squares of Klein's model I: each regressor of the three
# equations regressed on the instruments (with an intercept) by lm. A
# regressor that is itself an instrument, and the intercept, give 1.
# Run from this directory:
#   Rscript make_fsrsq_reference.R > fsrsq_reference.txt
# Each line: parameter first-stage-R-square
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
Z <- model.matrix(~ govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag, data = k)
regs <- list(A = c("corpProf", "corpProfLag", "wages"),
             B = c("corpProf", "corpProfLag", "capitalLag"),
             C = c("gnp", "gnpLag", "trend"))
for (eq in names(regs)) {
  cat(sprintf("%s0 %.12g\n", eq, 1))
  for (i in seq_along(regs[[eq]])) {
    x <- k[[regs[[eq]][i]]]
    r2 <- 1 - sum(lm.fit(Z, x)$residuals^2) / sum((x - mean(x))^2)
    cat(sprintf("%s%d %.12g\n", eq, i, r2))
  }
}
