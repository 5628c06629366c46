# Two-stage least squares with instrument lists of single equations only:
# each equation fitted by AER's ivreg on its own list, which holds only
# what it names (no intercept), and an equation without a list of its own
# on the intercept and the instruments of all the lists. Run from this
# directory:
#   Rscript make_ownlists_reference.R > ownlists_reference.txt
# Each output line: case equation parameter estimate standard-error.
suppressMessages(library(AER))
out <- function(case, eq, fit, names) {
  cf <- coef(summary(fit))
  for (i in seq_along(names))
    cat(sprintf("%s %s %s %.15g %.15g\n", case, eq, names[i], cf[i, 1], cf[i, 2]))
}
g <- read.csv("../../../examples/data/grunfeld.csv")
g$lv <- log(g$value); g$lc <- log(g$capital)
# instruments (inv, lv lc capital) (value, capital lc);
out("grunfeld", "inv", ivreg(inv ~ value + capital | lv + lc + capital - 1, data = g), c("A0", "A1", "A2"))
out("grunfeld", "value", ivreg(value ~ capital | capital + lc - 1, data = g), c("B0", "B1"))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
# instruments (consump, corpProfLag capitalLag gnpLag govExp);
out("klein", "consump", ivreg(consump ~ corpProf + corpProfLag + wages |
                                corpProfLag + capitalLag + gnpLag + govExp - 1, data = k),
    c("A0", "A1", "A2", "A3"))
# invest has no list of its own: the intercept and the consump list.
out("klein", "invest", ivreg(invest ~ corpProf + corpProfLag + capitalLag |
                               corpProfLag + capitalLag + gnpLag + govExp, data = k),
    c("B0", "B1", "B2", "B3"))
