#include "platform/platform.h"

#include <cstdlib>

static int win_is_lead(unsigned char c)
{
    return IsDBCSLeadByte(c) ? 1 : 0;
}

// The directory search takes both '\' and '/', and "C:name" looks in the
// current directory of drive C:, so the prefix must end at any of them.
static const path_rules win_rules = {"\\/", true, win_is_lead};

const path_rules* plat_path_rules()
{
    return &win_rules;
}

intptr_t plat_find_first(const char* pattern, find_rec* rec)
{
    HANDLE h = FindFirstFileA(pattern, rec);
    return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}

int plat_find_next(intptr_t search, find_rec* rec)
{
    return FindNextFileA(reinterpret_cast<HANDLE>(search), rec) ? 0 : 1;
}

void plat_find_close(intptr_t search)
{
    FindClose(reinterpret_cast<HANDLE>(search));
}

const char* plat_find_name(const find_rec* rec)
{
    return rec->cFileName;
}

FILE* plat_open_read(const char* path)
{
    return fopen(path, "rb");
}

FILE* plat_open_write(const char* path)
{
    return fopen(path, "wb");
}

void plat_exit(int status)
{
    fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
}
