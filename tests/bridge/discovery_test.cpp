#include "bridge/discovery.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvane {
namespace {

using nlohmann::json;

constexpr const char* kSeveralPhones =
    "More than one iPhone is connected. Disconnect the others, then choose Check again.";

RawUdid udid(const char* text) {
    return RawUdid::create(text).value();
}

TEST(ParseIosVersion, PadsTheFirstWordAndReadsItStrictly) {
    struct Case {
        const char* text;
        const char* expected;  // nullptr: unsupported
    };
    const std::vector<Case> cases = {
        {"17", "17.0.0"},
        {"16.7", "16.7.0"},
        {"15.8.1", "15.8.1"},
        {"17.2.1 (21C66)", "17.2.1"},
        {"  17.4\t", "17.4.0"},
        {"17.4\u00a0(beta)", "17.4.0"},  // no-break space is white space too
        {"17.0.0-beta", "17.0.0-beta"},
        {"17.0.0-beta+build.5", "17.0.0-beta+build.5"},
        {"17.1.2.3", nullptr},
        {"17.0-beta", nullptr},
        {"17.01", nullptr},
        {"v17", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"banana", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto version = parse_ios_version(c.text);
        if (c.expected == nullptr) {
            ASSERT_FALSE(version.ok());
            EXPECT_EQ(version.error().code, BridgeErrorCode::InvalidResponse);
            EXPECT_EQ(version.error().message, "The iPhone reported an unsupported iOS version.");
            EXPECT_FALSE(version.error().details.has_value());
        } else {
            ASSERT_TRUE(version.ok());
            EXPECT_EQ(version->to_string(), c.expected);
        }
    }
    EXPECT_LT(parse_ios_version("16.0.0-beta").value(), parse_ios_version("16").value());
}

TEST(ParseConnectionType, NetworkAnywhereInAnyCase) {
    for (const char* usb : {"USB", "usb", "wifi", ""}) {
        EXPECT_EQ(parse_connection_type(usb), ConnectionType::Usb) << usb;
    }
    for (const char* network : {"Network", "NETWORK", "usb-network"}) {
        EXPECT_EQ(parse_connection_type(network), ConnectionType::Network) << network;
    }
}

TEST(SelectDevice, PrefersTheSelectedPhoneAndRefusesAnAmbiguousChoice) {
    const std::vector<DiscoveredDevice> three = {{"A", "usb"}, {"B", "usb"}, {"C", "network"}};
    auto chosen = select_refresh_device(three, std::string("B"));
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->value().udid, "B");

    for (const auto& devices : {std::vector<DiscoveredDevice>{{"A", "usb"}, {"B", "usb"}},
                                std::vector<DiscoveredDevice>{{"A", "usb"}, {"A", "usb"}}}) {
        for (const auto& selected :
             {std::optional<std::string>(), std::optional<std::string>("Z")}) {
            auto refused = select_refresh_device(devices, selected);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().code, BridgeErrorCode::Busy);
            EXPECT_EQ(refused.error().message, kSeveralPhones);
        }
    }

    auto only = select_refresh_device({{"A", "usb"}}, std::string("gone"));
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(only->value().udid, "A");

    auto none = select_single_device({});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(select_single_device({{"A", "usb"}, {"B", "usb"}}).ok());
}

TEST(DiscoverResult, ReadsObjectsAndArraysAndNamesTheFault) {
    auto empty = parse_discover_result(json::parse(R"({"devices": []})"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->devices.empty());

    auto listed = parse_discover_result(json::parse(
        R"({"devices": [{"udid": "A", "connection_type": "usb", "extra": 1}, ["B", "network"]],
            "more": true})"));
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->devices, (std::vector<DiscoveredDevice>{{"A", "usb"}, {"B", "network"}}));

    struct Case {
        const char* result;
        const char* details_contain;
    };
    for (const Case& c : std::vector<Case>{
             {R"({})", "missing field `devices`"},
             {R"({"devices": [{"udid": "A"}]})", "missing field `connection_type`"},
             {R"({"devices": [{"udid": 5, "connection_type": "usb"}]})", "invalid type"},
             {R"({"devices": [["A"]]})", "invalid length"},
             {R"("devices")", "struct DiscoverResult"},
             {R"({"devices": [null]})", "struct DiscoveredDevice"},
         }) {
        SCOPED_TRACE(c.result);
        auto unreadable = parse_discover_result(json::parse(c.result));
        ASSERT_FALSE(unreadable.ok());
        EXPECT_EQ(unreadable.error().code, BridgeErrorCode::InvalidResponse);
        EXPECT_EQ(unreadable.error().message, "The device bridge returned an unexpected response.");
        ASSERT_TRUE(unreadable.error().details.has_value());
        EXPECT_NE(unreadable.error().details->find(c.details_contain), std::string::npos)
            << *unreadable.error().details;
    }
}

TEST(InspectResult, RequiredAndOptionalKeys) {
    auto minimal = parse_inspect_result(json::parse(
        R"({"product_version": "17.4", "connection_type": "usb", "paired": true,
            "developer_mode": null, "unknown": [1]})"));
    ASSERT_TRUE(minimal.ok());
    EXPECT_FALSE(minimal->name.has_value());
    EXPECT_FALSE(minimal->developer_mode.has_value());

    auto as_array =
        parse_inspect_result(json::parse(R"(["n", null, null, "16.7", "usb", false, true, null])"));
    ASSERT_TRUE(as_array.ok());
    EXPECT_EQ(as_array->name, "n");
    EXPECT_EQ(as_array->developer_mode, true);

    for (const char* text : {
             R"({"product_version": "17.4", "connection_type": "usb"})",
             R"({"product_version": "17.4", "connection_type": "usb", "paired": "true"})",
             R"({"product_version": null, "connection_type": "usb", "paired": true})",
             R"(["n", null, null, "16.7", "usb", false, true])",
         }) {
        SCOPED_TRACE(text);
        auto unreadable = parse_inspect_result(json::parse(text));
        ASSERT_FALSE(unreadable.ok());
        EXPECT_EQ(unreadable.error().message, "The device bridge returned an unexpected response.");
    }
}

TEST(DeviceInfoForms, ProvisionalAndIdentified) {
    const RawUdid id = udid("00008030-001A2D3E0E38802E");
    const DeviceInfo first = provisional_device(id, "Network");
    const DeviceInfo second = provisional_device(id, "usb");
    EXPECT_NE(first.id, second.id);
    EXPECT_TRUE(first.id.starts_with("device-")) << first.id;
    EXPECT_EQ(first.masked_udid, second.masked_udid);
    EXPECT_EQ(first.name, "Connected iPhone");
    EXPECT_EQ(first.model, "iPhone");
    EXPECT_EQ(first.product_type, "Unknown");
    EXPECT_EQ(first.ios_version, "Unknown");
    EXPECT_EQ(first.connection_type, ConnectionType::Network);
    EXPECT_FALSE(first.paired);
    EXPECT_TRUE(first.unlocked);
    EXPECT_EQ(first.developer_mode, DeveloperModeState::Unknown);
    EXPECT_EQ(first.masked_udid, "000080\u2022\u2022\u2022\u2022\u2022\u2022802E");

    InspectResult inspected;
    inspected.product_type = "iPhone15,4";
    inspected.product_version = "17.2.1 (21C66)";
    inspected.connection_type = "usb";
    inspected.paired = true;
    inspected.developer_mode = false;
    inspected.developer_image_mounted = true;
    IdentifiedDevice identified = identified_device(id, inspected);
    EXPECT_EQ(identified.device.name, "Connected iPhone");
    EXPECT_EQ(identified.device.model, "iPhone15,4");
    EXPECT_EQ(identified.device.product_type, "iPhone15,4");
    EXPECT_EQ(identified.device.ios_version, "17.2.1 (21C66)");
    EXPECT_TRUE(identified.device.paired);
    EXPECT_TRUE(identified.device.unlocked);
    EXPECT_EQ(identified.device.developer_mode, DeveloperModeState::Disabled);
    EXPECT_EQ(identified.developer_image, DeveloperImageState::Mounted);

    inspected.name = "Anna's iPhone";
    inspected.model = "iPhone 15";
    inspected.product_type.reset();
    inspected.developer_mode.reset();
    inspected.developer_image_mounted = false;
    identified = identified_device(id, inspected);
    EXPECT_EQ(identified.device.name, "Anna's iPhone");
    EXPECT_EQ(identified.device.model, "iPhone 15");
    EXPECT_EQ(identified.device.product_type, "Unknown");
    EXPECT_EQ(identified.device.developer_mode, DeveloperModeState::Unknown);
    EXPECT_EQ(identified.developer_image, DeveloperImageState::NotMounted);

    inspected.model.reset();
    inspected.developer_image_mounted.reset();
    identified = identified_device(id, inspected);
    EXPECT_EQ(identified.device.model, "iPhone");
    EXPECT_EQ(identified.developer_image, DeveloperImageState::Unknown);
}

}  // namespace
}  // namespace quorvane
