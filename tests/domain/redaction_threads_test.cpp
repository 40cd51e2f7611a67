#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "redaction.hpp"

namespace quorvane {
namespace {

// The patterns are compiled on first use; concurrent first users must share one compilation.
TEST(RedactorThreads, OneRedactorManyThreads) {
    const Redactor redactor(std::string("/Users/tester"));
    const std::string input = "/Users/tester/x udid 00008030-001A2D3E0E38802E at 59.32931";
    const std::string expected = "<home>/x udid <device-id> at<coordinate>";
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                results[i] = redactor.redact(input);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::string& result : results) {
        EXPECT_EQ(result, expected);
    }
}

}  // namespace
}  // namespace quorvane
