// The fixed data the framework receives once at start-up: identity, the window, the page's
// content security policy, the capability, the update feed settings, the bundle declarations, the
// embedded interface files and the default window icon. Everything is decided at build time, except
// that a test build may take the public service origins from its environment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/semver.hpp"
#include "desktop/asset_table.hpp"
#include "desktop/capability.hpp"
#include "desktop/content_policy.hpp"
#include "desktop/error.hpp"

namespace quorvane::desktop {

struct PackageInfo {
    std::string name;
    std::string version;
    SemVer semver;
    std::string description;
    std::string short_name;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // a file of the embedded interface
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of the two-line minisign public-key file
    std::string windows_install_mode;
};

struct BundleConfig {
    std::vector<std::string> external_binaries;
    std::vector<std::string> icons;
};

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // 8-bit RGBA, not premultiplied, rows top to bottom
};

// A setting the build fills into the configuration at start-up: its name
// ("QUORVANE_GEOCODING_ORIGIN", "QUORVANE_UPDATE_ENDPOINT", …) and its value.
struct BuildSetting {
    std::string setting;
    std::string value;

    bool operator==(const BuildSetting&) const = default;
};

// How the window's web view renders: with hardware acceleration, or in software (no GPU).
enum class Rendering { Accelerated, Software };

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    ContentPolicy policy;  // as configured; the asset service adds script-src per HTML response
    Capability capability;
    UpdaterConfig updater;
    BundleConfig bundle;
    std::shared_ptr<const AssetTable> assets;
    WindowIcon icon;
    // The service origins (settings named …_ORIGIN) a test build's environment set in place of the
    // build's; the page receives them.
    std::vector<BuildSetting> page_service_origins;
    // How a test build's environment says the window renders (QUORVANE_RENDERING), so that both
    // looks of the page can be tried on one machine; unset, the display decides. The web view's
    // acceleration policy always follows the display.
    std::optional<Rendering> rendering;

    const WindowConfig* window(std::string_view label) const;
};

struct FilledConfig {
    std::string text;
    std::vector<BuildSetting> from_lookup;  // the settings lookup supplied, in the given order
};

// Replaces each @SETTING@ of the configuration text with that setting's value: what lookup
// returns for it when that is not null or empty, else the build's. A value from lookup must have
// the setting's form, as the build checks its own: an origin (…_ORIGIN) is https://host[:port], or
// http on 127.0.0.1 or localhost; the update endpoint such an origin followed by
// /releases/updater/v2/latest.json; the update key base64. Anything else fails naming it.
DesktopResult<FilledConfig> fill_build_settings(
    std::string text, const std::vector<BuildSetting>& built,
    const std::function<const char*(const std::string& setting)>& lookup);

// Reads QUORVANE_RENDERING's value: "accelerated" or "software"; null or empty gives none, and
// anything else fails naming the variable.
DesktopResult<std::optional<Rendering>> rendering_setting(const char* value);

// Builds the context around an embedded file table. Fails only if the compiled-in configuration
// does not read, which the build's own tests rule out.
DesktopResult<AppContext> build_context(const AssetTable& assets);
// The same from a configuration text of the compiled-in form (settings still as placeholders).
DesktopResult<AppContext> build_context(const AssetTable& assets, std::string config_text);

}  // namespace quorvane::desktop
