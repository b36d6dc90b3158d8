// Shared helpers of the unit tests: a scratch directory that is also the
// current directory, files in and out, containers by hand, and the path
// rules of each platform (tests/support/path_rules_test.h).
#ifndef UNQVZ_TEST_UTIL_H
#define UNQVZ_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "path_rules_test.h"
#include "platform/platform.h"

typedef std::vector<uint8_t> bytes;

inline void write_file(const std::filesystem::path& p, const bytes& data)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(f.good()) << p;
}

inline bytes read_file(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A header with the given fields, then the stream.
inline bytes container(const char ext[4], uint32_t packed, uint32_t unpacked, const bytes& stream)
{
    bytes c = {'Q', 'V', 'Z', 2, uint8_t(ext[0]), uint8_t(ext[1]), uint8_t(ext[2]),
               uint8_t(ext[3])};
    for (uint32_t v : {packed, unpacked})
        for (int s = 24; s >= 0; s -= 8)
            c.push_back(uint8_t(v >> s));
    c.insert(c.end(), stream.begin(), stream.end());
    return c;
}

inline bytes container(const char ext[4], const bytes& stream, uint32_t unpacked)
{
    return container(ext, uint32_t(stream.size()), unpacked, stream);
}

// Runs each test in a fresh directory that is the current directory, since
// the tool writes its outputs there.
class scratch_dir : public testing::Test {
protected:
    void SetUp() override
    {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        old_ = std::filesystem::current_path();
        // Unique to this run: another build's suite may run the same test.
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("unqvz-") + info->test_suite_name() + "-" + info->name() + "-" +
                std::to_string(std::random_device{}()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }

    void TearDown() override
    {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }

    // The names of the regular files and directories now in the scratch dir.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

#endif
