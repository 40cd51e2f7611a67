#include "result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quorvane {
namespace {

Result<std::unique_ptr<int>> make(bool ok) {
    if (!ok) {
        return BridgeError(BridgeErrorCode::Internal, "no");
    }
    return std::make_unique<int>(7);
}

Result<void> check(bool ok) {
    if (!ok) {
        return BridgeError(BridgeErrorCode::Busy, "busy");
    }
    return {};
}

TEST(Result, HoldsValueOrError) {
    auto good = make(true);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(**good, 7);
    std::unique_ptr<int> moved = std::move(good).value();  // move-only values move out
    EXPECT_EQ(*moved, 7);

    auto bad = make(false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "no");
    EXPECT_THROW((void)bad.value(), std::bad_variant_access);
}

TEST(Result, VoidSpecialisation) {
    EXPECT_TRUE(check(true).ok());
    auto bad = check(false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, BridgeErrorCode::Busy);
}

TEST(Result, ConvertsFromConvertibleValues) {
    Result<std::string> text = "literal";
    EXPECT_EQ(text.value(), "literal");
}

TEST(BridgeError, IpcTextShowsNonEmptyDetailsInParentheses) {
    BridgeError error(BridgeErrorCode::Timeout, "Timed out.");
    EXPECT_EQ(ipc_error_text(error), "Timed out.");
    EXPECT_EQ(ipc_error_text(error.with_details("")), "Timed out.");
    EXPECT_EQ(ipc_error_text(error.with_details(" ")), "Timed out. ( )");
    EXPECT_EQ(ipc_error_text(error.with_details("stage x")), "Timed out. (stage x)");
}

TEST(BridgeError, WithDetailsReplacesPreviousDetails) {
    BridgeError error(BridgeErrorCode::Internal, "m", "old");
    BridgeError replaced = error.with_details("new");
    EXPECT_EQ(replaced.details, "new");
    EXPECT_EQ(replaced.code, BridgeErrorCode::Internal);
    EXPECT_EQ(error.details, "old");
}

TEST(BridgeError, TwentyTwoNumberedCategories) {
    EXPECT_EQ(static_cast<int>(BridgeErrorCode::PythonEnvironment), 0);
    EXPECT_EQ(static_cast<int>(BridgeErrorCode::InvalidInput), 15);
    EXPECT_EQ(static_cast<int>(BridgeErrorCode::Internal), 21);
    EXPECT_EQ(to_string(BridgeErrorCode::TunnelPrivilegesRequired), "TunnelPrivilegesRequired");
    EXPECT_EQ(to_string(BridgeErrorCode::Internal), "Internal");
}

}  // namespace
}  // namespace quorvane
