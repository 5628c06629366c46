# Kernel weights at lag distances x = lag / bandwidth from the sandwich
# package, for the Parzen, Bartlett and quadratic-spectral kernels.
# Writes kweights_ref.csv next to this script.
library(sandwich)
here <- dirname(normalizePath(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE))))
x <- c(0.01, 0.1, 0.25, 0.3, 0.5, 0.6, 0.75, 0.99, 1, 1.2, 1.5, 2, 3.7)
out <- rbind(
  data.frame(kernel = 1, x = x, w = kweights(x, "Parzen")),
  data.frame(kernel = 2, x = x, w = kweights(x, "Bartlett")),
  data.frame(kernel = 3, x = x, w = kweights(x, "Quadratic Spectral")))
write.csv(format(out, digits = 17), file.path(here, "kweights_ref.csv"), row.names = FALSE, quote = FALSE)
