// Application updates: the IPC commands check_for_app_update and install_app_update, the update
// remembered between them, the install's progress messages, and the texts the page receives.
//
// The commands are written against the self-update facility's abstract interface
// (desktop/updater.hpp); the application hands them the real facility through UpdateCall.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/updater.hpp"
#include "shutdown.hpp"

namespace quorvane {

inline constexpr std::string_view kUpdaterStateUnavailable =
    "The updater state is temporarily unavailable.";
inline constexpr std::string_view kCheckBeforeInstalling =
    "Check for updates again before installing.";
inline constexpr std::string_view kUpdateInstallRefusal =
    "Restore the iPhone's real location and wait for any current device operation or app "
    "shutdown to finish before updating Quorvane.";

// The contexts that head the texts of the facility's failures.
inline constexpr std::string_view kUpdaterInitContext = "Quorvane could not initialize its updater";
inline constexpr std::string_view kUpdateCheckContext =
    "Quorvane could not check the HTTPS update feed";
inline constexpr std::string_view kUpdateDownloadContext =
    "The signed update could not be downloaded";
inline constexpr std::string_view kUpdateInstallContext =
    "The signed update could not be installed";

// Sends one message on the call's onEvent channel, keys in the order the message holds them;
// false when the page no longer listens.
using ChannelSend = std::function<bool(const nlohmann::ordered_json& message)>;

struct DownloadEvent;

// The one answer of an update command: a compact JSON value, or an error text.
struct UpdateAnswer {
    bool ok = false;
    std::string text;

    static UpdateAnswer value(std::string json) { return {true, std::move(json)}; }
    static UpdateAnswer error(std::string_view message) { return {false, std::string(message)}; }
    bool operator==(const UpdateAnswer&) const = default;
};

// The update found by the last check, kept for the install. One slot behind a mutex that breaks
// for good when a holder fails inside it; a broken slot is never used again.
class PendingUpdate {
  public:
    using Handle = std::unique_ptr<desktop::Update>;

    // Runs `section` on the slot under the mutex and answers true, or answers false at once when
    // the mutex is broken. An exception escaping `section` breaks the mutex and goes on.
    template <class Section>
    bool with_slot(Section&& section) {
        std::lock_guard lock(mutex_);
        if (broken_)
            return false;
        try {
            section(slot_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return true;
    }

    bool broken() const {
        std::lock_guard lock(mutex_);
        return broken_;
    }

    // The version this run has installed. It takes effect only when Quorvane is reopened, so no
    // later check offers it, or anything older, again.
    void record_installed(std::string version) {
        std::lock_guard lock(installed_mutex_);
        installed_ = std::move(version);
    }
    std::optional<std::string> installed() const {
        std::lock_guard lock(installed_mutex_);
        return installed_;
    }

    // The version an install is downloading or installing right now, or none. A page rebuilt
    // meanwhile learns it from its check.
    std::optional<std::string> installing() const {
        std::lock_guard lock(installed_mutex_);
        return installing_;
    }

    // The install of `version` begins: what a page rebuilt meanwhile follows starts afresh.
    void begin_install(std::string version);
    // One progress message of the install, relayed to every page that follows it; remembered so
    // that a page that follows later learns how far the download has come.
    void relay(const DownloadEvent& event);
    // The install has ended with `answer` (none when it ended without one): its followers get it.
    void end_install(std::optional<UpdateAnswer> answer);
    // A page rebuilt during an install follows it: first what was sent so far, as one Started
    // and one Progress of the bytes received (and Finished once sent), then every later message;
    // answers how the install ended. Without an install under way, how the last one ended, or
    // none when no install ran or the last one ended without an answer.
    std::optional<UpdateAnswer> follow(const ChannelSend& send);

  private:
    mutable std::mutex mutex_;
    bool broken_ = false;
    Handle slot_;
    mutable std::mutex installed_mutex_;
    std::condition_variable install_ended_;
    std::optional<std::string> installed_;
    std::optional<std::string> installing_;
    // What the install under way has sent, for a page that follows it later.
    std::optional<std::uint64_t> content_length_;
    std::uint64_t received_ = 0;
    bool started_ = false;
    bool finished_ = false;
    std::vector<ChannelSend> followers_;
    std::uint64_t installs_ = 0;                // installs begun, so a follower knows its own end
    std::optional<UpdateAnswer> last_outcome_;  // how the last install ended
};

// The answer of check_for_app_update for an offered version.
struct UpdateMetadata {
    std::string version;
    std::string current_version;
    std::optional<std::string> body;  // the release notes
    std::optional<std::string> date;  // format_update_date of the publication date

    static UpdateMetadata of(const desktop::UpdateInfo& info);
    // {"version":…,"currentVersion":…,"body":…,"date":…}, compact, in this key order.
    std::string to_json_text() const;
};

// "2025-01-31 9:30:00.5 +01:00:00": the hour without a leading zero, the fraction as nine digits
// less trailing zeros (at least one stays), the offset with its sign ("+" for zero) and seconds.
std::string format_update_date(const desktop::ReleaseDate& date);

// One progress message of an install on its onEvent channel.
struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };

    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started: the announced total, if any
    std::uint64_t chunk_length = 0;               // Progress

    static DownloadEvent started(std::optional<std::uint64_t> content_length);
    static DownloadEvent progress(std::uint64_t chunk_length);
    static DownloadEvent finished();

    // {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":
    // {"chunkLength":N}} or {"event":"Finished"}.
    nlohmann::ordered_json to_json() const;
};

// The context, ": " and the facility's description, passed through a Redactor of the user's home
// directory (HOME, else USERPROFILE).
std::string update_error(std::string_view context, const desktop::DesktopError& error);

// The download's finish callback. Finished is sent by the install itself, once it is safe.
void stream_download_finished();

// What the two update commands need besides BackendState, supplied per call.
struct UpdateCall {
    std::shared_ptr<PendingUpdate> pending;  // the managed slot
    desktop::UpdaterFactory make_updater;    // a fresh updater for each check
    // Reads the argument onEvent: the channel's sender, or the argument error text.
    std::function<desktop::DesktopResult<ChannelSend>(const nlohmann::json& args)> read_on_event;
    // Stops the device bridge the way a quit does, before the restart replaces the process;
    // false when it could not.
    std::function<bool()> stop_device_bridge;
    // Restarts the application. When the restart passes it does not return; it returns when the
    // exit hold refused it.
    std::function<void()> restart;
    // Tells the page, through the quit error event, why Quorvane is still open after the user
    // closed it during the install. Optional.
    std::function<void(std::string text)> tell_quit_error;
};

// Asks the feed for a newer version and remembers the outcome: the metadata, or null. What this
// run already did with its updates comes first, so that a page rebuilt during or after an install
// learns it: while an install runs the answer is {"installingVersion":…}; once an update is
// installed and nothing newer is offered, {"installedVersion":…}.
UpdateAnswer check_for_app_update(const UpdateCall& call);

// The answer of an install that succeeded while the restart did not happen:
// {"installedVersion":…}. The installed version takes effect when Quorvane is reopened.
UpdateAnswer installed_without_restart(std::string_view version);

// Downloads, verifies and installs the remembered update under the update-install lease, stops
// the device bridge and restarts the application. A restart that passes never returns, so the
// install answers only when it failed or the restart was refused. When the user's exit was
// refused meanwhile, the page is also told, through tell_quit_error, why Quorvane did not quit.
// With the argument "follow" true, a page rebuilt during an install follows it instead (see
// PendingUpdate::follow): it gets the progress on its own channel and the install's answer, or
// "Check for updates again before installing." when there is none to give.
UpdateAnswer install_app_update(const nlohmann::json& args, ShutdownCoordinator& coordinator,
                                const UpdateCall& call);

// The application's UpdateCall for one page request: the managed PendingUpdate, an updater built
// from the context's feed settings and version, the request's channels and the framework's
// restart. Empty for every other command.
UpdateCall update_call(const std::shared_ptr<desktop::AppHandle>& app,
                       const desktop::IpcRequest& request);

}  // namespace quorvane
