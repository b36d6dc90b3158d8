// errprobe CODE [LABEL]: prints what errormes prints for CODE, in the
// locale's form as the unpacker chooses it, and exits with its result +
// 100, so the end-to-end tests can check every message byte for byte,
// including the codes the tool itself never reaches.
#include <cstdio>
#include <cstdlib>

#include "common/errormes.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    errormes_utf8(plat_utf8_locale() != 0);
    int32_t code = int32_t(strtol(argv[1], nullptr, 10));
    int32_t r = errormes(code, argc > 2 ? argv[2] : nullptr);
    fflush(stdout);
    return r + 100;
}
