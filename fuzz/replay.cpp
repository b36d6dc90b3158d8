// Runs a fuzz target without a fuzzing engine: every file named, and every
// file under each directory named, in byte order of their paths, each in a
// heap block of exactly its size as libFuzzer would give it. So the seed
// corpora run as ordinary tests in any build.
//
//   fuzz_TARGET_replay FILE_OR_DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// A target may have the start-up hook or not: a weak symbol, or with MSVC a
// stand-in that the linker takes where the target has none.
#if defined(__GNUC__)
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
#elif defined(_MSC_VER)
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int replay_no_initialize(int*, char***)
{
    return 0;
}
#  pragma comment(linker, "/alternatename:LLVMFuzzerInitialize=replay_no_initialize")
#endif

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    // Absolute first: a target may change directory when it starts.
    std::vector<std::string> files;
    for (int k = 1; k < argc; k++) {
        std::error_code ec;
        fs::path p = fs::absolute(argv[k], ec);
        if (!ec && fs::is_directory(p, ec)) {
            for (const auto& e : fs::recursive_directory_iterator(p, ec))
                if (e.is_regular_file())
                    files.push_back(e.path().string());
        } else if (!ec && fs::is_regular_file(p, ec)) {
            files.push_back(p.string());
        }
        if (ec) {
            fprintf(stderr, "%s: %s\n", argv[k], ec.message().c_str());
            return 1;
        }
    }
    std::sort(files.begin(), files.end());
    // An empty or missing corpus would pass without testing anything.
    if (files.empty()) {
        fprintf(stderr, "no inputs\n");
        return 1;
    }

    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& f : files) {
        std::vector<uint8_t> bytes;
        FILE* in = fopen(f.c_str(), "rb");
        bool ok = in != nullptr;
        if (ok) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                bytes.insert(bytes.end(), buf, buf + n);
            ok = !ferror(in);
            fclose(in);
        }
        if (!ok) {
            fprintf(stderr, "%s: cannot read\n", f.c_str());
            return 1;
        }
        // Named first, so that the input that ends the run is the last one shown.
        fprintf(stderr, "%s\n", f.c_str());
        uint8_t* data = new uint8_t[bytes.size()];
        std::copy(bytes.begin(), bytes.end(), data);
        LLVMFuzzerTestOneInput(data, bytes.size());
        delete[] data;
    }
    fprintf(stderr, "%zu inputs, no property violated\n", files.size());
    return 0;
}
