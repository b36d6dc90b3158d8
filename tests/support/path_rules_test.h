// Lead bytes of code page 932 (Shift-JIS), and the path rules of each
// platform, to run the name scans of either on any machine: for the unit
// tests and the fuzz target of the name scans (fuzz/fuzz_fname.cpp).
#ifndef UNQVZ_PATH_RULES_TEST_H
#define UNQVZ_PATH_RULES_TEST_H

#include "platform/platform.h"

inline int lead_932(unsigned char c)
{
    return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
}

const path_rules posix = {"/", false, nullptr};
const path_rules win_1252 = {"\\/", true, nullptr};   // a single-byte code page
const path_rules win_932 = {"\\/", true, lead_932};

#endif
