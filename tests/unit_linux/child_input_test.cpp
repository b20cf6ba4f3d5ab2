// A child's standard input: a large block, handed over largely without a copy, reaches the child
// as it was when write returned, even when the caller changes it right after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "platform/ChildProcess.h"

namespace {

TEST(ChildInput, LargeBlocksArriveWholeAndInOrderThoughTheCallerReusesThemAtOnce) {
    char name[] = "/tmp/child-input-test-XXXXXX";
    const std::string dir = ::mkdtemp(name);
    const std::string out = dir + "/out";
    auto child = platform::spawn_child("/bin/sh", {"-c", "cat > '" + out + "'"});
    ASSERT_TRUE(child) << child.error().text;

    std::vector<std::uint8_t> block(8'294'400);  // a 1080p frame
    std::vector<std::uint8_t> expected;
    for (std::uint8_t round = 1; round <= 4; ++round) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 7 + round);
        ASSERT_TRUE(child->input->write(block));
        expected.insert(expected.end(), block.begin(), block.end());
    }
    std::fill(block.begin(), block.end(), 0);  // the last block changes at once
    child->input.reset();
    while (child->events->next()) {
    }

    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "every byte as it was written";
    std::filesystem::remove_all(dir);
}

}  // namespace
