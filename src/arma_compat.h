// Failures in the matrix library's own words. The core does its arithmetic on raw storage,
// but a caller sees the errors the matrix library would raise for the same operands: a
// std::logic_error naming the operation and both shapes for a size mismatch, a
// std::out_of_range for a bad index, a std::runtime_error for a matrix too large to hold.
#ifndef TAMSEL_ARMA_COMPAT_H
#define TAMSEL_ARMA_COMPAT_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "arma_config.h"

namespace tamsel {

[[noreturn]] inline void throw_size_error(const char* operation, std::size_t rows_a,
                                          std::size_t cols_a, std::size_t rows_b,
                                          std::size_t cols_b) {
  throw std::logic_error(std::string(operation) + ": incompatible matrix dimensions: " +
                         std::to_string(rows_a) + "x" + std::to_string(cols_a) + " and " +
                         std::to_string(rows_b) + "x" + std::to_string(cols_b));
}

// Two column vectors of lengths `first` and `second` combined by `operation`.
inline void check_same_length(const char* operation, std::size_t first, std::size_t second) {
  if (first != second) throw_size_error(operation, first, 1, second, 1);
}

// The product of a rows_a x cols_a matrix with a rows_b x cols_b one.
inline void check_product(std::size_t rows_a, std::size_t cols_a, std::size_t rows_b,
                          std::size_t cols_b) {
  if (cols_a != rows_b) throw_size_error("matrix multiplication", rows_a, cols_a, rows_b, cols_b);
}

[[noreturn]] inline void throw_row_index() {
  throw std::out_of_range("Mat::row(): index out of bounds");
}
[[noreturn]] inline void throw_column_index() {
  throw std::out_of_range("Mat::col(): index out of bounds");
}
[[noreturn]] inline void throw_element_index() {
  throw std::out_of_range("Mat::operator(): index out of bounds");
}
[[noreturn]] inline void throw_too_large() {
  throw std::runtime_error(
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

}  // namespace tamsel

#endif
