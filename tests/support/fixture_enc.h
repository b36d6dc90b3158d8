// A small greedy encoder for test fixtures: round trips on real data and
// the sample containers. Not tuned for size or speed.
#ifndef UNQVZ_FIXTURE_ENC_H
#define UNQVZ_FIXTURE_ENC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The stream for src[0 .. n-1], ended so that it decodes with dstlen n.
std::vector<uint8_t> fixture_encode(const uint8_t* src, size_t n);

// A whole container: header (with ext, up to 4 bytes) and stream.
std::vector<uint8_t> fixture_container(const std::string& ext, const uint8_t* src, size_t n);

#endif
