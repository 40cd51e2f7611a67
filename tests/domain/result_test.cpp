#include "bridge_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct IpcErrorCase {
    std::optional<std::string> details;
    std::string expected;
};

// The one text a failed command or a failed quit answers with.
TEST(BridgeError, IpcTextShowsDetailsOnlyWhenTheyHaveAByte) {
    const std::vector<IpcErrorCase> cases = {
        {std::nullopt, "No iPhone was found."},
        {"", "No iPhone was found."},
        {" ", "No iPhone was found. ( )"},
        {"usbmuxd: 3", "No iPhone was found. (usbmuxd: 3)"},
    };
    for (const IpcErrorCase& c : cases) {
        BridgeError error(BridgeErrorCode::NoDevice, "No iPhone was found.");
        error.details = c.details;
        EXPECT_EQ(ipc_error_text(error), c.expected);
    }
}

TEST(BridgeError, WithDetailsReplacesPreviousDetails) {
    BridgeError error(BridgeErrorCode::Internal, "m", "old");
    BridgeError replaced = error.with_details("new");
    EXPECT_EQ(replaced.details, "new");
    EXPECT_EQ(replaced.code, BridgeErrorCode::Internal);
    EXPECT_EQ(error.details, "old");
}

TEST(BridgeError, CategoriesAreNamedAsWritten) {
    EXPECT_EQ(to_string(BridgeErrorCode::PythonEnvironment), "PythonEnvironment");
    EXPECT_EQ(to_string(BridgeErrorCode::TunnelPrivilegesRequired), "TunnelPrivilegesRequired");
    EXPECT_EQ(to_string(BridgeErrorCode::Internal), "Internal");
}

}  // namespace
}  // namespace quorvane
