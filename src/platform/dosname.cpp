// DOS device names: Windows opens CON, AUX and the others as the device in
// any directory and with any extension. Plain bytes, so that every build
// has the rule and its tests.
#include <cstring>

#include "platform/platform.h"

static char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

int plat_dos_device(const char* path)
{
    // The last component: after the last separator or a drive "X:".
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':')
            name = p + 1;
    size_t len = strcspn(name, ".");
    char s[5] = {0};
    if (len < 3 || len > 4)
        return 0;
    for (size_t k = 0; k < len; k++)
        s[k] = upper(name[k]);
    static const char* const three[] = {"CON", "PRN", "AUX", "NUL"};
    if (len == 3) {
        for (const char* d : three)
            if (memcmp(s, d, 3) == 0)
                return 1;
        return 0;
    }
    bool port = memcmp(s, "COM", 3) == 0 || memcmp(s, "LPT", 3) == 0;
    return port && s[3] >= '1' && s[3] <= '9';
}
