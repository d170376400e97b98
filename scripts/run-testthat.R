# Runs the testthat suite against the installed package and writes the counts of test
# blocks that passed, failed and were skipped to the file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
counts_file <- args[[1]]

# The full suite, including the slower child-process tests that are skipped on CRAN.
Sys.setenv(NOT_CRAN = "true")

res <- testthat::test_dir("tests/testthat", package = "Tamsel", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
passed <- sum(!bad & !df$skipped)
failed <- sum(bad)
skipped <- sum(df$skipped & !bad)
writeLines(sprintf("%d %d %d", passed, failed, skipped), counts_file)
