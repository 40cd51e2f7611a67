#include "desktop/app_context.hpp"

#include <re2/re2.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "desktop/generated/app_config_text.hpp"
#include "desktop/generated/window_icon.hpp"

namespace quorvane::desktop {
namespace {

using nlohmann::ordered_json;

DesktopError config_does_not_read(std::string_view why) {
    return DesktopError{"the compiled-in configuration does not read: " + std::string(why)};
}

WindowConfig read_window(const ordered_json& w) {
    WindowConfig c;
    c.label = w.at("label").get<std::string>();
    c.title = w.at("title").get<std::string>();
    c.url = w.at("url").get<std::string>();
    c.width = w.at("width").get<int>();
    c.height = w.at("height").get<int>();
    c.min_width = w.at("minWidth").get<int>();
    c.min_height = w.at("minHeight").get<int>();
    c.center = w.at("center").get<bool>();
    c.resizable = w.at("resizable").get<bool>();
    c.maximizable = w.at("maximizable").get<bool>();
    c.minimizable = w.at("minimizable").get<bool>();
    c.closable = w.at("closable").get<bool>();
    c.decorations = w.at("decorations").get<bool>();
    c.visible = w.at("visible").get<bool>();
    c.focus = w.at("focus").get<bool>();
    c.drag_drop_enabled = w.at("dragDropEnabled").get<bool>();
    c.zoom_hotkeys_enabled = w.at("zoomHotkeysEnabled").get<bool>();
    return c;
}

// The setting's row of the build's table, or null when the build knows no such setting.
const generated::BuildSettingText* row_of(const std::string& setting) {
    for (const auto& row : generated::kBuildSettings) {
        if (row.setting == setting)
            return &row;
    }
    return nullptr;
}

bool is_origin_setting(const std::string& setting) {
    return setting.ends_with("_ORIGIN");
}

DesktopResult<AppContext> read_config(const AssetTable& assets, std::string config_text) {
    AppContext ctx;
    std::vector<BuildSetting> built;
    for (const auto& setting : generated::kBuildSettings) {
        built.push_back({std::string(setting.setting), std::string(setting.value)});
    }
    std::function<const char*(const std::string&)> lookup;
    if constexpr (generated::kSettingsFromEnvironment) {
        lookup = [](const std::string& setting) { return std::getenv(setting.c_str()); };
    }
    auto filled = fill_build_settings(std::move(config_text), built, lookup);
    if (!filled.ok()) {
        return filled.error();
    }
    for (auto& setting : filled->from_lookup) {
        if (is_origin_setting(setting.setting))
            ctx.page_service_origins.push_back(std::move(setting));
    }
    if constexpr (generated::kSettingsFromEnvironment) {
        auto rendering = rendering_setting(std::getenv("QUORVANE_RENDERING"));
        if (!rendering.ok())
            return rendering.error();
        ctx.rendering = rendering.value();
    }
    auto read = read_json<ordered_json>(filled->text);
    if (!read) {
        return config_does_not_read(read.error());
    }
    const ordered_json& config = *read;
    ctx.product_name = config.at("productName").get<std::string>();
    ctx.version = config.at("version").get<std::string>();
    ctx.identifier = config.at("identifier").get<std::string>();
    const auto& package = config.at("package");
    ctx.package.name = package.at("name").get<std::string>();
    ctx.package.version = ctx.version;
    auto semver = SemVer::parse(ctx.version);
    if (!semver) {
        return DesktopError{"the version " + ctx.version + " is not a semantic version"};
    }
    ctx.package.semver = std::move(*semver);
    ctx.package.description = package.at("description").get<std::string>();
    ctx.package.short_name = package.at("shortName").get<std::string>();
    for (const auto& w : config.at("windows")) {
        ctx.windows.push_back(read_window(w));
    }
    std::vector<PolicyDirective> directives;
    for (const auto& [name, sources] : config.at("security").at("csp").items()) {
        directives.push_back({name, sources.get<std::vector<std::string>>()});
    }
    ctx.policy = ContentPolicy(std::move(directives));

    const auto& updater = config.at("updater");
    ctx.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
    ctx.updater.pubkey = updater.at("pubkey").get<std::string>();
    ctx.updater.windows_install_mode = updater.at("windows").at("installMode").get<std::string>();
    ctx.bundle.external_binaries =
        config.at("bundle").at("externalBin").get<std::vector<std::string>>();
    ctx.bundle.icons = config.at("bundle").at("icon").get<std::vector<std::string>>();

    auto read_capability = read_json<ordered_json>(generated::kCapabilityJson);
    if (!read_capability) {
        return config_does_not_read(read_capability.error());
    }
    const ordered_json& capability = *read_capability;
    ctx.capability.identifier = capability.at("identifier").get<std::string>();
    ctx.capability.windows = capability.at("windows").get<std::vector<std::string>>();
    ctx.capability.local = capability.at("local").get<bool>();
    for (const auto& command : capability.at("commands")) {
        ctx.capability.commands.insert(command.get<std::string>());
    }

    ctx.assets = std::make_shared<const AssetTable>(assets);
    ctx.icon = {generated::kWindowIconSize, generated::kWindowIconSize,
                generated::window_icon_rgba()};
    return ctx;
}

}  // namespace

DesktopResult<FilledConfig> fill_build_settings(
    std::string text, const std::vector<BuildSetting>& built,
    const std::function<const char*(const std::string& setting)>& lookup) {
    FilledConfig filled;
    for (const auto& setting : built) {
        std::string value = setting.value;
        const char* given = lookup ? lookup(setting.setting) : nullptr;
        if (given != nullptr && *given != '\0') {
            value = given;
            const auto* row = row_of(setting.setting);
            if (row == nullptr) {
                return DesktopError{setting.setting + ": not a setting of this build"};
            }
            const RE2 pattern(re2::StringPiece(row->pattern.data(), row->pattern.size()));
            if (!RE2::FullMatch(value, pattern)) {
                return DesktopError{setting.setting + "=" + value + ": " +
                                    std::string(row->expected)};
            }
            filled.from_lookup.push_back({setting.setting, value});
        }
        const std::string placeholder = "@" + setting.setting + "@";
        for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos;
             at += value.size()) {
            text.replace(at, placeholder.size(), value);
        }
    }
    filled.text = std::move(text);
    return filled;
}

DesktopResult<std::optional<Rendering>> rendering_setting(const char* value) {
    const std::string_view given = value ? value : "";
    if (given.empty())
        return std::optional<Rendering>{};
    if (given == "accelerated")
        return std::optional<Rendering>{Rendering::Accelerated};
    if (given == "software")
        return std::optional<Rendering>{Rendering::Software};
    return DesktopError{"QUORVANE_RENDERING=" + std::string(given) +
                        ": must be accelerated or software"};
}

const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : windows) {
        if (w.label == label)
            return &w;
    }
    return nullptr;
}

DesktopResult<AppContext> build_context(const AssetTable& assets) {
    return build_context(assets, std::string(generated::kAppConfigJson));
}

DesktopResult<AppContext> build_context(const AssetTable& assets, std::string config_text) {
    try {
        return read_config(assets, std::move(config_text));
    } catch (const nlohmann::json::exception& e) {
        return config_does_not_read(e.what());
    }
}

}  // namespace quorvane::desktop
