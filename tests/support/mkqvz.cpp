// mkqvz EXT INPUT OUTPUT: writes INPUT as a container with the fixture
// encoder, for the end-to-end tests and the sample containers.
#include <cstdio>
#include <vector>

#include "fixture_enc.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: mkqvz EXT INPUT OUTPUT\n");
        return 2;
    }
    FILE* in = fopen(argv[2], "rb");
    if (!in) {
        perror(argv[2]);
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0)
        data.insert(data.end(), buf, buf + got);
    fclose(in);

    std::vector<uint8_t> c = fixture_container(argv[1], data.data(), data.size());
    FILE* out = fopen(argv[3], "wb");
    if (!out) {
        perror(argv[3]);
        return 1;
    }
    bool ok = fwrite(c.data(), 1, c.size(), out) == c.size();
    ok = fclose(out) == 0 && ok;
    if (!ok) {
        perror(argv[3]);
        return 1;
    }
    return 0;
}
