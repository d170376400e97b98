# Installs the benchmark peers (softImpute, fastglmpca) into the library `lib` (bench/.peers-lib
# in the scripts that source this file) unless they are already found, and puts that library
# last on .libPaths(), so that packages already installed system-wide (Matrix, Rcpp,
# RcppArmadillo, ...) are preferred. Tamsel itself is never installed here.

installed <- function(pkg) nzchar(system.file(package = pkg))

# `pkg` from Debian's prebuilt r-cran-* package where R is Debian's and we may install it
# (building some from CRAN takes minutes: RcppParallel compiles oneTBB), else from CRAN into
# `lib`.
ensure_debian_or_cran <- function(pkg, lib) {
  if (installed(pkg)) return(invisible())
  debian_r <- normalizePath(R.home()) == "/usr/lib/R" && nzchar(Sys.which("apt-get")) &&
    system2("dpkg", c("-S", file.path(R.home(), "bin", "R")), stdout = FALSE,
            stderr = FALSE) == 0
  is_root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  if (debian_r && is_root) {
    debian <- paste0("r-cran-", tolower(pkg))
    message("installing Debian's ", debian)
    apt <- function() system2("apt-get", c("install", "-y", "-q", debian))
    if (apt() != 0) {
      system2("apt-get", c("update", "-q"))
      apt()
    }
  }
  if (!installed(pkg)) {
    utils::install.packages(pkg, lib = lib, quiet = TRUE,
                            dependencies = c("Depends", "Imports", "LinkingTo"))
  }
}

# Debian's RcppParallel loads libtbb for every TBB library it is asked for, so libtbbmalloc,
# which fastglmpca's Armadillo allocator calls (ARMA_USE_TBB_ALLOC), is never loaded, and
# RcppParallelLibs() links nothing. Linking libtbbmalloc into fastglmpca itself resolves it.
tbbmalloc_makevars <- function() {
  libs <- tryCatch(paste(utils::capture.output(RcppParallel::RcppParallelLibs()), collapse = ""),
                   error = function(e) "")
  malloc_path <- tryCatch(RcppParallel:::tbbLibraryPath("tbbmalloc"), error = function(e) "")
  if (nzchar(libs) || grepl("tbbmalloc", paste(malloc_path, collapse = " "))) return(NULL)
  file <- tempfile("peers-Makevars")
  user <- Sys.getenv("R_MAKEVARS_USER", file.path(Sys.getenv("HOME"), ".R", "Makevars"))
  writeLines(c(if (file.exists(user)) readLines(user), "PKG_LIBS += -ltbbmalloc"), file)
  file
}

ensure_peers <- function(peers, lib) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  .libPaths(c(.libPaths(), lib))
  deps <- c("Depends", "Imports", "LinkingTo")
  if ("softImpute" %in% peers && !installed("softImpute")) {
    utils::install.packages("softImpute", lib = lib, dependencies = deps, quiet = TRUE)
  }
  if ("fastglmpca" %in% peers && !installed("fastglmpca")) {
    ensure_debian_or_cran("RcppParallel", lib)
    makevars <- tbbmalloc_makevars()
    if (!is.null(makevars)) {
      old <- Sys.getenv("R_MAKEVARS_USER", NA)
      Sys.setenv(R_MAKEVARS_USER = makevars)
      on.exit(if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER")
              else Sys.setenv(R_MAKEVARS_USER = old), add = TRUE)
    }
    utils::install.packages("fastglmpca", lib = lib, dependencies = deps, quiet = TRUE)
  }
  for (pkg in peers) {
    if (!suppressPackageStartupMessages(requireNamespace(pkg, quietly = TRUE))) {
      stop("could not install or load ", pkg, " (library ", lib, ")", call. = FALSE)
    }
  }
}
