// The lean model's prices, in quarter bytes, by which levels 2 to 8 parse:
// each command's size with a quarter byte for its code in place of its
// share of a flag byte, which misses a stream's true size by under two
// bytes.
#ifndef UNQVZ_ENC_COSTS_H
#define UNQVZ_ENC_COSTS_H

#include <cstdint>

constexpr uint32_t q_literal = 5;     // the byte
constexpr uint32_t q_run_start = 9;   // a run's count byte and first byte
constexpr uint32_t q_run_byte = 4;    // each byte after
constexpr uint32_t q_match = 9;       // two operand bytes

#endif
