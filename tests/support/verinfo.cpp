// What Windows shows in a file's properties, read back through the
// system's own version calls: exit 0 when the file's version resource has
// these values, else each one that differs on stderr and exit 1.
//
//   verinfo FILE PRODUCT VERSION DESCRIPTION MAJOR MINOR
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

static int check(const std::vector<char>& info, const char* key, const char* want)
{
    char path[128];
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", key);
    void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(info.data(), path, &value, &len) || !value) {
        fprintf(stderr, "%s: missing\n", key);
        return 1;
    }
    if (strcmp(static_cast<const char*>(value), want) != 0) {
        fprintf(stderr, "%s: '%s', want '%s'\n", key, static_cast<const char*>(value), want);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: verinfo FILE PRODUCT VERSION DESCRIPTION MAJOR MINOR\n");
        return 2;
    }
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    std::vector<char> info(size ? size : 1);
    if (!size || !GetFileVersionInfoA(argv[1], 0, size, info.data())) {
        fprintf(stderr, "%s: no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    int bad = check(info, "ProductName", argv[2]) + check(info, "ProductVersion", argv[3]) +
              check(info, "FileVersion", argv[3]) + check(info, "FileDescription", argv[4]);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    unsigned major = unsigned(atoi(argv[5])), minor = unsigned(atoi(argv[6]));
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &len) || !fixed ||
        fixed->dwFileVersionMS != (major << 16 | minor) || fixed->dwFileVersionLS != 0 ||
        fixed->dwProductVersionMS != (major << 16 | minor)) {
        fprintf(stderr, "the numeric version is not %u.%u.0.0\n", major, minor);
        bad++;
    }
    return bad ? 1 : 0;
}
