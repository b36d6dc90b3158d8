// js_vectors OUTPUT: writes the unit tests' hand-made cases (api_vectors.h)
// as JSON, bytes in hexadecimal, for the JavaScript package's tests, which
// must give the same results:
//   {"streams": [{"what", "stream", "dstlen", "result", "out"}],
//    "headers": [{"what", "raw", "len", "result"}],
//    "containers": [{"what", "container", "cap", "result"}], "data": hex}
// The containers are made from one that this program packs from data.
#include <cstdio>
#include <string>

#include "api_vectors.h"

namespace {

using vectors::bytes;

std::string hex(const bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// The names are plain ASCII without quotes or backslashes.
std::string str(const char* s)
{
    return std::string("\"") + s + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: js_vectors OUTPUT\n");
        return 2;
    }
    // Lines of text that repeat with small changes, as the unit test's do.
    bytes data;
    for (int k = 0; data.size() < 20000; k++) {
        std::string line = "line " + std::to_string(k * 7 % 100) + " of the container\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    bytes c(qvz_pack_bound(data.size()));
    size_t len = 0;
    if (qvz_pack(data.data(), data.size(), "txt", 6, c.data(), c.size(), &len) != QVZ_OK) {
        fprintf(stderr, "js_vectors: qvz_pack failed\n");
        return 1;
    }
    c.resize(len);

    std::string j = "{\n\"streams\": [\n";
    const char* sep = "";
    for (const vectors::stream_vector& v : vectors::stream_vectors()) {
        j += sep + std::string("{\"what\": ") + str(v.what) + ", \"stream\": \"" + hex(v.stream) +
             "\", \"dstlen\": " + std::to_string(v.dstlen) + ", \"result\": " +
             std::to_string(v.result) + ", \"out\": \"" + hex(v.out) + "\"}";
        sep = ",\n";
    }
    j += "\n],\n\"headers\": [\n";
    sep = "";
    for (const vectors::header_vector& v : vectors::header_vectors()) {
        j += sep + std::string("{\"what\": ") + str(v.what) + ", \"raw\": \"" + hex(v.raw) +
             "\", \"len\": " + std::to_string(v.len) + ", \"result\": " +
             std::to_string(v.result) + "}";
        sep = ",\n";
    }
    j += "\n],\n\"containers\": [\n";
    sep = "";
    for (const vectors::unpack_vector& v : vectors::unpack_vectors(c, uint32_t(data.size()))) {
        j += sep + std::string("{\"what\": ") + str(v.what) + ", \"container\": \"" + hex(v.c) +
             "\", \"cap\": " + std::to_string(v.cap) + ", \"result\": " +
             std::to_string(v.result) + "}";
        sep = ",\n";
    }
    j += "\n],\n\"data\": \"" + hex(data) + "\"\n}\n";

    FILE* out = fopen(argv[1], "wb");
    if (!out || fwrite(j.data(), 1, j.size(), out) != j.size() || fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
