#include "common/paths.h"

#include <cstring>

#include "common/status.h"

static bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void split_last(const char* path, const path_rules* rules, size_t* name_at, size_t* dot)
{
    // The name starts after the last separator (or after a leading drive
    // designator); the extension after the last dot within the name. A lead
    // byte takes the next byte with it, so a trail byte is never a
    // separator or a dot.
    size_t len = strlen(path);
    size_t at = 0;
    size_t d = len;
    if (rules->drive && len >= 2 && is_letter(static_cast<unsigned char>(path[0])) &&
        path[1] == ':')
        at = 2;
    for (size_t k = at; k < len; k++) {
        unsigned char c = static_cast<unsigned char>(path[k]);
        if (rules->is_lead && rules->is_lead(c) && k + 1 < len) {
            k++;
        } else if (strchr(rules->seps, c)) {
            at = k + 1;
            d = len;
        } else if (c == '.') {
            d = k;
        }
    }
    *name_at = at;
    *dot = d;
}

int32_t split_path(const char* path, char* dir_out, char* name_out, char* ext_out,
                   const path_rules* rules)
{
    if (!path)
        return ERR_BAD_ARG;

    // Bounded scan: never reads past the NUL, nor past 256 bytes.
    size_t len = 0;
    while (path[len] != '\0')
        if (++len >= PATH_BUF)
            return ERR_PATH_LONG;

    size_t name_at, dot;
    split_last(path, rules, &name_at, &dot);
    size_t ext_len = dot < len ? len - dot - 1 : 0;
    size_t name_len = dot - name_at;

    if (ext_out) {
        if (ext_len >= EXT_BUF)
            return ERR_EXT_LONG;
        memcpy(ext_out, path + len - ext_len, ext_len);
        ext_out[ext_len] = '\0';
    }
    if (name_out) {
        if (name_len >= NAME_BUF)
            return ERR_NAME_LONG;
        memcpy(name_out, path + name_at, name_len);
        name_out[name_len] = '\0';
    }
    if (dir_out) {
        memcpy(dir_out, path, name_at);
        dir_out[name_at] = '\0';
    }
    return ST_OK;
}

void fold_name(const char* s, const path_rules* rules, char* out, size_t cap)
{
    size_t n = 0;
    for (size_t k = 0; s[k] && n + 1 < cap; k++) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (rules->is_lead && rules->is_lead(c) && s[k + 1] && n + 2 < cap) {
            out[n++] = char(c);
            out[n++] = s[++k];   // a trail byte is no letter
            continue;
        }
        out[n++] = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
    }
    out[n] = '\0';
}

int32_t get_fname(const char* path, char* dir_out, char* name_out, char* ext_out)
{
    return split_path(path, dir_out, name_out, ext_out, plat_path_rules());
}
