# Reference estimates for the end-to-end fits with ID, RANGE and INTERVAL=
# on quarterly.csv (date holds day numbers, day 0 is 1 January 1960).
# Run from this directory:
#   Rscript make_interval_reference.R > interval_reference.txt
# Each line: case parameter estimate standard-error
q <- read.csv("quarterly.csv")
emit <- function(case, m) {
  s <- summary(m)$coefficients
  for (i in seq_len(nrow(s))) cat(sprintf("%s %s %.12g %.12g\n", case, c("A", "B")[i], s[i, 1], s[i, 2]))
}
emit("ALL", lm(y ~ x, data = q))
# RANGE date = '1apr1960'd TO '1jan1961'd: days 91 to 366.
emit("RANGE", lm(y ~ x, data = subset(q, date >= 91 & date <= 366)))
