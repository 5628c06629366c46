# Klein's model I for the least-squares and instrumental references: the
# complete rows of the data, the three stochastic equations, the instruments
# and the parameter names the fits use.
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
eqs <- list(consump = consump ~ corpProf + corpProfLag + wages,
            invest = invest ~ corpProf + corpProfLag + capitalLag,
            privWage = privWage ~ gnp + gnpLag + trend)
inst <- ~ govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag
kleinNames <- c("A0","A1","A2","A3","B0","B1","B2","B3","C0","C1","C2","C3")
