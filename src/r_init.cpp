// Registration of the .Call entries, and the advice the core's large arrays get from the
// system when the library is loaded.
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>

#include "base/large_array.h"
#include "r_entries.h"

namespace {

// R stores every routine as a DL_FUNC and calls it with the registered number of arguments.
// Going through void (*)(void), the generic function pointer, keeps the cast explicit.
template <class Fn>
DL_FUNC as_routine(Fn* fn) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(fn));
}

// The two model routines first, then the interface's own entries.
const R_CallMethodDef kCallRoutines[] = {
    {"_Tamsel_CJMLE_linear", as_routine(&_Tamsel_CJMLE_linear), 9},
    {"_Tamsel_confirm_CJMLE_poisson_cpp", as_routine(&_Tamsel_confirm_CJMLE_poisson_cpp), 7},
    {"_Tamsel_scan_data", as_routine(&_Tamsel_scan_data), 5},
    {"_Tamsel_default_start", as_routine(&_Tamsel_default_start), 8},
    {"_Tamsel_fit_model", as_routine(&_Tamsel_fit_model), 16},
    {"_Tamsel_fold_deal", as_routine(&_Tamsel_fold_deal), 3},
    {"_Tamsel_fold_mask", as_routine(&_Tamsel_fold_mask), 4},
    {"_Tamsel_held_out_loss", as_routine(&_Tamsel_held_out_loss), 8},
    {"_Tamsel_score_rows", as_routine(&_Tamsel_score_rows), 8},
    {"_Tamsel_mpi_built", as_routine(&_Tamsel_mpi_built), 0},
    {"_Tamsel_mpi_setup", as_routine(&_Tamsel_mpi_setup), 1},
    {"_Tamsel_mpi_agree", as_routine(&_Tamsel_mpi_agree), 2},
    {"_Tamsel_mpi_sum", as_routine(&_Tamsel_mpi_sum), 2},
    {"_Tamsel_mpi_broadcast", as_routine(&_Tamsel_mpi_broadcast), 2},
    {"_Tamsel_mpi_bytes_sent", as_routine(&_Tamsel_mpi_bytes_sent), 0},
    {"_Tamsel_fit_across", as_routine(&_Tamsel_fit_across), 15},
    {"_Tamsel_start_across", as_routine(&_Tamsel_start_across), 11},
    {NULL, NULL, 0}};

// Backs the core's large arrays with transparent huge pages where the system keeps them for
// memory that asks (see large_array.h); a refusal leaves ordinary pages, which work as well.
#if defined(__linux__) && defined(MADV_HUGEPAGE)
void advise_huge_pages(void* start, std::size_t bytes) {
  static_cast<void>(madvise(start, bytes, MADV_HUGEPAGE));
}
#endif

}  // namespace

// The library's one visible symbol: everything else is compiled hidden (Makevars), and R
// reaches the entries through their registration.
extern "C" void attribute_visible R_init_Tamsel(DllInfo* dll) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  tamsel::large_memory_advice() = &advise_huge_pages;
#endif
  R_registerRoutines(dll, NULL, kCallRoutines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
