# Runs the testthat suite against the installed package and writes the counts of test
# blocks that passed, failed and were skipped to the file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
counts_file <- args[[1]]

# The full suite, including the slower child-process tests that are skipped on CRAN.
Sys.setenv(NOT_CRAN = "true")

# The files run in TAMSEL_TEST_PROCESSES R processes at a time (2 by default; 1 runs them
# all in this one, in order), each process taking the next file as it is done with one. The
# suite's time is spent in R, one core per process, so on two cores it takes about half as
# long; each process loads the package and the helpers itself, as one process would. The
# files that take longest start first (Config/testthat/start-first in DESCRIPTION), so that
# no process is left alone with a long one at the end.
processes <- as.integer(Sys.getenv("TAMSEL_TEST_PROCESSES", "2"))
if (is.na(processes) || processes < 1L) stop("TAMSEL_TEST_PROCESSES must be a positive count")
Sys.setenv(TESTTHAT_PARALLEL = if (processes > 1L) "TRUE" else "FALSE",
           TESTTHAT_CPUS = processes)

res <- testthat::test_dir("tests/testthat", package = "Tamsel", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
passed <- sum(!bad & !df$skipped)
failed <- sum(bad)
skipped <- sum(df$skipped & !bad)
writeLines(sprintf("%d %d %d", passed, failed, skipped), counts_file)
