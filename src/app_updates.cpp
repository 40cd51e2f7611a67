#include "app_updates.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/semver.hpp"
#include "desktop/ipc.hpp"
#include "redaction.hpp"

namespace quorvane {
namespace {

using Handle = PendingUpdate::Handle;

std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// Whether `offered` is newer than `installed`, build metadata aside. An unreadable version is not
// held back here: the facility has read the feed's version already.
bool newer_than_installed(const std::string& offered, const std::string& installed) {
    auto offered_version = SemVer::parse(offered);
    auto installed_version = SemVer::parse(installed);
    if (!offered_version || !installed_version)
        return true;
    offered_version->build.clear();
    installed_version->build.clear();
    return *offered_version > *installed_version;
}

// What the page is told when the user's exit was refused during the install that gave `answer`.
std::string quit_error_after_install(const UpdateAnswer& answer, std::string_view version) {
    std::string text = "Quorvane did not quit because it was installing an app update. ";
    if (!answer.ok)
        return text + "The update failed: " + answer.text;
    return text + "Quorvane " + std::string(version) +
           " is installed and takes effect when you reopen Quorvane.";
}

// Steps 4 to 10 of an install of `handle`, while `lease` is held. Each progress message goes to
// the page that asked and to the pages that follow the install.
UpdateAnswer install_taken(Handle handle, const NativeOperationLease& lease,
                           const ChannelSend& send, const UpdateCall& call,
                           const std::string& version) {
    // Send failures are ignored: the page may have gone, the download goes on.
    const auto tell = [&](const DownloadEvent& event) {
        send(event.to_json());
        call.pending->relay(event);
    };
    bool started = false;
    auto downloaded = handle->download(
        [&](std::uint64_t chunk_length, std::optional<std::uint64_t> content_length) {
            if (!started) {
                started = true;
                tell(DownloadEvent::started(content_length));
            }
            tell(DownloadEvent::progress(chunk_length));
        },
        stream_download_finished);
    if (!downloaded.ok())
        return UpdateAnswer::error(update_error(kUpdateDownloadContext, downloaded.error()));
    desktop::VerifiedArchive archive = std::move(downloaded).value();

    if (!lease.update_install_is_safe()) {
        archive = {};
        // A check may have stored another update meanwhile; this one replaces it.
        if (!call.pending->with_slot([&](Handle& slot) { slot = std::move(handle); }))
            return UpdateAnswer::error(kUpdaterStateUnavailable);
        return UpdateAnswer::error(kUpdateInstallRefusal);
    }
    tell(DownloadEvent::finished());

    auto installed = handle->install(archive);
    if (!installed.ok())
        return UpdateAnswer::error(update_error(kUpdateInstallContext, installed.error()));
    call.pending->record_installed(version);
    // From here on the update is in place and only waits for Quorvane to be reopened. The worker
    // and its process group must not outlive the process the restart replaces; no simulated
    // location can be active, as the install is refused while one may be.
    if (!call.stop_device_bridge())
        return installed_without_restart(version);
    if (!lease.authorize_update_restart())
        return installed_without_restart(version);
    // The exit hold lets this restart pass while the lease is held and the restart authorized;
    // then it does not return.
    call.restart();
    return installed_without_restart(version);
}

// Steps 2 to 10 of an install, while `lease` is held. `version` receives the version in hand.
UpdateAnswer install_under_lease(const NativeOperationLease& lease, const ChannelSend& send,
                                 const UpdateCall& call, std::string& version) {
    Handle handle;
    if (!call.pending->with_slot([&](Handle& slot) { handle = std::move(slot); }))
        return UpdateAnswer::error(kUpdaterStateUnavailable);
    if (!handle)
        return UpdateAnswer::error(kCheckBeforeInstalling);
    version = handle->info().version;
    call.pending->begin_install(version);
    // However the install ends, it no longer runs, and the pages that follow it learn how it ended
    // (nothing when it ended without an answer).
    struct Ending {
        PendingUpdate& pending;
        std::optional<UpdateAnswer> answer;
        ~Ending() { pending.end_install(std::move(answer)); }
    } ending{*call.pending, std::nullopt};
    ending.answer = install_taken(std::move(handle), lease, send, call, version);
    return *ending.answer;
}

}  // namespace

UpdateMetadata UpdateMetadata::of(const desktop::UpdateInfo& info) {
    UpdateMetadata metadata;
    metadata.version = info.version;
    metadata.current_version = info.current_version;
    metadata.body = info.notes;
    if (info.date)
        metadata.date = format_update_date(*info.date);
    return metadata;
}

std::string UpdateMetadata::to_json_text() const {
    nlohmann::ordered_json object;
    object["version"] = version;
    object["currentVersion"] = current_version;
    object["body"] = optional_text(body);
    object["date"] = optional_text(date);
    return json_text(object);
}

std::string format_update_date(const desktop::ReleaseDate& date) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(date.nanosecond));
    std::string digits = fraction;
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const long offset = date.offset_seconds;
    const long magnitude = offset < 0 ? -offset : offset;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %u:%02u:%02u.%s %c%02ld:%02ld:%02ld",
                  date.year, date.month, date.day, date.hour, date.minute, date.second,
                  digits.c_str(), offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60,
                  magnitude % 60);
    return text;
}

DownloadEvent DownloadEvent::started(std::optional<std::uint64_t> content_length) {
    return {Kind::Started, content_length, 0};
}

DownloadEvent DownloadEvent::progress(std::uint64_t chunk_length) {
    return {Kind::Progress, std::nullopt, chunk_length};
}

DownloadEvent DownloadEvent::finished() {
    return {Kind::Finished, std::nullopt, 0};
}

nlohmann::ordered_json DownloadEvent::to_json() const {
    nlohmann::ordered_json message;
    switch (kind) {
        case Kind::Started:
            message["event"] = "Started";
            message["data"]["contentLength"] = content_length
                                                   ? nlohmann::ordered_json(*content_length)
                                                   : nlohmann::ordered_json(nullptr);
            break;
        case Kind::Progress:
            message["event"] = "Progress";
            message["data"]["chunkLength"] = chunk_length;
            break;
        case Kind::Finished:
            message["event"] = "Finished";
            break;
    }
    return message;
}

std::string update_error(std::string_view context, const desktop::DesktopError& error) {
    return Redactor::from_environment().redact(std::string(context) + ": " + error.message);
}

void stream_download_finished() {}

void PendingUpdate::begin_install(std::string version) {
    std::lock_guard lock(installed_mutex_);
    installing_ = std::move(version);
    content_length_.reset();
    received_ = 0;
    started_ = false;
    finished_ = false;
    followers_.clear();
    last_outcome_.reset();
    ++installs_;
}

void PendingUpdate::relay(const DownloadEvent& event) {
    std::lock_guard lock(installed_mutex_);
    switch (event.kind) {
        case DownloadEvent::Kind::Started:
            started_ = true;
            content_length_ = event.content_length;
            break;
        case DownloadEvent::Kind::Progress:
            received_ += event.chunk_length;
            break;
        case DownloadEvent::Kind::Finished:
            finished_ = true;
            break;
    }
    const nlohmann::ordered_json message = event.to_json();
    // A page that no longer listens stops following.
    std::erase_if(followers_, [&](const ChannelSend& follower) { return !follower(message); });
}

void PendingUpdate::end_install(std::optional<UpdateAnswer> answer) {
    {
        std::lock_guard lock(installed_mutex_);
        installing_.reset();
        followers_.clear();
        last_outcome_ = std::move(answer);
    }
    install_ended_.notify_all();
}

std::optional<UpdateAnswer> PendingUpdate::follow(const ChannelSend& send) {
    std::unique_lock lock(installed_mutex_);
    if (!installing_)
        return last_outcome_;
    // Under the lock, so that no message of the install comes between these and the later ones.
    if (started_) {
        send(DownloadEvent::started(content_length_).to_json());
        send(DownloadEvent::progress(received_).to_json());
    }
    if (finished_)
        send(DownloadEvent::finished().to_json());
    followers_.push_back(send);
    const std::uint64_t install = installs_;
    install_ended_.wait(lock, [&] { return !installing_ || installs_ != install; });
    if (installs_ != install)
        return std::nullopt;  // a later install began before this one's end was seen
    return last_outcome_;
}

namespace {

// {"<key>":"<version>"}: the state of an update this run has in hand.
UpdateAnswer version_state(std::string_view key, std::string_view version) {
    nlohmann::ordered_json answer;
    answer[std::string(key)] = version;
    return UpdateAnswer::value(json_text(answer));
}

UpdateAnswer check_feed(const UpdateCall& call) {
    auto updater = call.make_updater();
    if (!updater.ok())
        return UpdateAnswer::error(update_error(kUpdaterInitContext, updater.error()));
    if (!updater.value())
        return UpdateAnswer::error(
            update_error(kUpdaterInitContext, {"The self-update facility is missing."}));
    auto found = updater.value()->check();
    if (!found.ok())
        return UpdateAnswer::error(update_error(kUpdateCheckContext, found.error()));
    Handle handle = std::move(found).value();
    const std::optional<std::string> installed = call.pending->installed();
    if (handle && installed && !newer_than_installed(handle->info().version, *installed))
        handle.reset();  // already installed; it runs once Quorvane is reopened
    std::optional<UpdateMetadata> metadata;
    if (handle)
        metadata = UpdateMetadata::of(handle->info());

    // A check that finds nothing forgets an update found earlier. What the slot held is dropped
    // after the mutex is released.
    Handle previous;
    if (!call.pending->with_slot(
            [&](Handle& slot) { previous = std::exchange(slot, std::move(handle)); }))
        return UpdateAnswer::error(kUpdaterStateUnavailable);
    if (metadata)
        return UpdateAnswer::value(metadata->to_json_text());
    // Nothing newer than the installed update, which waits for Quorvane to be reopened.
    return installed ? installed_without_restart(*installed) : UpdateAnswer::value("null");
}

}  // namespace

UpdateAnswer check_for_app_update(const UpdateCall& call) {
    if (!call.pending || !call.make_updater)
        return UpdateAnswer::error(kUpdaterStateUnavailable);
    // An install under way when the check comes is named even if it ends while the feed is asked:
    // the page follows it and so learns how it ended (following an ended install answers that).
    std::optional<std::string> installing = call.pending->installing();
    // The feed is asked all the same: a check may fill the slot while an install downloads.
    UpdateAnswer answer = check_feed(call);
    if (auto still = call.pending->installing())
        installing = std::move(still);
    if (installing)
        return version_state("installingVersion", *installing);
    return answer;
}

UpdateAnswer installed_without_restart(std::string_view version) {
    return version_state("installedVersion", version);
}

UpdateAnswer install_app_update(const nlohmann::json& args, ShutdownCoordinator& coordinator,
                                const UpdateCall& call) {
    if (!call.pending || !call.read_on_event || !call.restart || !call.stop_device_bridge)
        return UpdateAnswer::error(kUpdaterStateUnavailable);
    auto send = call.read_on_event(args);
    if (!send.ok())
        return UpdateAnswer::error(send.error().message);
    // A page rebuilt during an install follows it instead of starting one; it takes no lease.
    const auto follow = args.find("follow");
    if (follow != args.end() && follow->is_boolean() && follow->get<bool>()) {
        std::optional<UpdateAnswer> outcome = call.pending->follow(send.value());
        return outcome ? std::move(*outcome) : UpdateAnswer::error(kCheckBeforeInstalling);
    }
    std::optional<UpdateAnswer> answer;
    {
        std::optional<NativeOperationLease> lease = coordinator.begin_update_install();
        if (!lease)
            return UpdateAnswer::error(kUpdateInstallRefusal);
        std::string version;
        answer = install_under_lease(*lease, send.value(), call, version);
        // The page that asked may be gone: the user closed the window during the install, and
        // the window that came back has a new page, which learns here how the install ended.
        if (coordinator.take_exit_refused() && call.tell_quit_error)
            call.tell_quit_error(quit_error_after_install(*answer, version));
    }  // the lease goes once the answer is formed, which also withdraws any restart authorization
    return std::move(*answer);
}

UpdateCall update_call(const std::shared_ptr<desktop::AppHandle>& app,
                       const desktop::IpcRequest& request) {
    if (request.command != "check_for_app_update" && request.command != "install_app_update")
        return {};
    UpdateCall call;
    call.pending = app->state<PendingUpdate>();
    const desktop::AppContext& context = app->context();
    desktop::UpdaterSettings settings;
    settings.endpoints = context.updater.endpoints;
    settings.pubkey = context.updater.pubkey;
    settings.current_version = context.version;
    call.make_updater = [settings] { return desktop::build_updater(settings); };
    call.read_on_event = [command = request.command, channels = request.channels](
                             const nlohmann::json& args) -> desktop::DesktopResult<ChannelSend> {
        desktop::IpcRequest call_request;
        call_request.command = command;
        call_request.args = args;
        call_request.channels = channels;
        auto channel = desktop::read_channel(call_request, "onEvent");
        if (!channel.ok())
            return channel.error();
        return ChannelSend([channel = channel.value()](const nlohmann::ordered_json& message) {
            return channel.send(message);
        });
    };
    call.restart = [app] { app->restart(); };
    return call;
}

}  // namespace quorvane
