library(testthat)
library(Tamsel)

test_check("Tamsel")
