// messages OUTPUT: writes what the unpacker's errormes prints for each of
// its codes, as JSON, for the page (web/), which prints the same lines for
// the entries it unpacks in memory. The texts come from errormes itself,
// run here in its UTF-8 form with its output caught, so they are stated in
// errormes.cpp alone:
//   {"PATH_BUF": 256, "NAME_BUF": 64,
//    "texts": {"ERR_BAD_FILE": {"code": -202, "parts": ["Error!  ...> ", "\n"]}, ...}}
// "parts" is the printed text cut where the label stands: the page joins
// them with its label (one part where the text shows none).
//
// Built for the machine that builds, not for the module (POSIX: a pipe
// catches stdout).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/errormes.h"
#include "common/paths.h"
#include "common/status.h"

namespace {

struct code_name {
    int32_t code;
    const char* name;
};

#define CODE(c) {c, #c}
const code_name codes[] = {
    CODE(ERR_PATH_LONG), CODE(ERR_NAME_LONG), CODE(ERR_EXT_LONG), CODE(ERR_NO_FILE),
    CODE(ERR_NOT_FOUND), CODE(ERR_BAD_FILE),  CODE(ERR_BAD_ARG),  CODE(ERR_NO_MEM),
    CODE(ERR_BAD_REF),   CODE(ERR_OVERRUN),   CODE(ERR_READ),     CODE(ERR_WRITE),
};
#undef CODE

// Stands where the label goes; no text holds it.
const char label[] = "\x01";

// What errormes(code, label) prints, or false when it cannot be caught.
bool printed(int32_t code, std::string* out)
{
    int p[2];
    if (fflush(stdout) != 0 || pipe(p) != 0)
        return false;
    int saved = dup(1);
    if (saved == -1 || dup2(p[1], 1) == -1)
        return false;
    errormes(code, label);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(p[1]);
    // A text is a few dozen bytes: well within the pipe's buffer.
    char buf[512];
    ssize_t n;
    out->clear();
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out->append(buf, size_t(n));
    close(p[0]);
    return n == 0;
}

std::string quoted(const std::string& s)
{
    std::string q = "\"";
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += c;
        } else if (c == '\n') {
            q += "\\n";
        } else if (u < 0x20) {
            char e[8];
            snprintf(e, sizeof e, "\\u%04x", u);
            q += e;
        } else {
            q += c;   // UTF-8 as it is
        }
    }
    return q + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: messages OUTPUT\n");
        return 2;
    }
    errormes_utf8(true);
    std::string j = "{\n\"PATH_BUF\": " + std::to_string(PATH_BUF) +
                    ",\n\"NAME_BUF\": " + std::to_string(NAME_BUF) + ",\n\"texts\": {\n";
    const char* sep = "";
    for (const code_name& c : codes) {
        std::string text;
        if (!printed(c.code, &text)) {
            fprintf(stderr, "messages: the text of %d could not be caught\n", int(c.code));
            return 1;
        }
        j += sep + quoted(c.name) + ": {\"code\": " + std::to_string(c.code) + ", \"parts\": [";
        const char* psep = "";
        for (size_t at = 0;;) {
            size_t cut = text.find(label, at);
            j += psep + quoted(text.substr(at, cut == std::string::npos ? cut : cut - at));
            psep = ", ";
            if (cut == std::string::npos)
                break;
            at = cut + strlen(label);
        }
        j += "]}";
        sep = ",\n";
    }
    j += "\n}\n}\n";
    FILE* f = fopen(argv[1], "wb");
    if (!f || fwrite(j.data(), 1, j.size(), f) != j.size() || fclose(f) != 0) {
        fprintf(stderr, "messages: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
