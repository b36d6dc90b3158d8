// The name a container's output gets: the extension check and the output
// name, in memory.
#include <cstring>

#include "container/container.h"

int32_t check_ext(const char* s, uint32_t count)
{
    if (!s)
        return QVZ_ERR_ARG;

    uint32_t k = 0;
    for (; k < count && s[k] != '\0'; k++) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (c < 0x20 || c > 0x7E || strchr("\"\\?*<>|:/", c))
            return -1;
    }
    // Empty, or no NUL within count bytes.
    if (k == 0 || k == count)
        return -1;
    return QVZ_OK;
}

void output_name(const char* base, const char ext[4], char* out)
{
    // An unusable extension in the header gives "dec", silently.
    char e[4] = {ext[0], ext[1], ext[2], '\0'};
    const char* use = check_ext(e, 4) == QVZ_OK ? e : "dec";
    size_t blen = strlen(base);
    memcpy(out, base, blen);
    out[blen] = '.';
    memcpy(out + blen + 1, use, strlen(use) + 1);
}
