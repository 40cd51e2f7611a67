// The environment report (is the worker executable there, of the right version, and does device
// discovery answer) and the setup repair.
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/pymobiledevice.hpp"

namespace quorvane {
namespace {

// The operating system and processor this build runs on, e.g. "linux x86_64".
std::string build_platform() {
#if defined(__APPLE__)
    std::string os = "macos";
#elif defined(__linux__)
    std::string os = "linux";
#elif defined(_WIN32)
    std::string os = "windows";
#else
    std::string os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    return os + " x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return os + " aarch64";
#elif defined(__i386__)
    return os + " x86";
#else
    return os + " unknown";
#endif
}

DependencyCheck ready_check(std::string id, std::string label, std::string detail) {
    return DependencyCheck{std::move(id), std::move(label), CheckStatus::Ready, std::move(detail),
                           std::nullopt};
}

DependencyCheck missing_check(std::string id, std::string label, std::string detail,
                              std::string action) {
    return DependencyCheck{std::move(id), std::move(label), CheckStatus::Missing, std::move(detail),
                           std::move(action)};
}

DependencyCheck warning_check(std::string id, std::string label, std::string detail,
                              std::string action) {
    return DependencyCheck{std::move(id), std::move(label), CheckStatus::Warning, std::move(detail),
                           std::move(action)};
}

constexpr const char* kReinstall = "Reinstall Quorvane from a trusted package";

}  // namespace

EnvironmentReport PyMobileDeviceBridge::bundled_environment_report() {
    std::vector<DependencyCheck> checks;
    auto backend = resolve_backend();
    if (backend) {
        checks.push_back(ready_check("python", "Bundled runtime",
                                     "Private CPython runtime is included with Quorvane."));
        checks.push_back(ready_check("pymobiledevice3", "pymobiledevice3",
                                     "Bundled version " + std::string(kSupportedWorkerVersion)));
    } else {
        checks.push_back(missing_check("python", "Bundled runtime",
                                       "The packaged device backend is missing or damaged.",
                                       kReinstall));
        checks.push_back(missing_check("pymobiledevice3", "pymobiledevice3",
                                       redactor_.redact(ipc_error_text(backend.error())),
                                       kReinstall));
    }
    const DependencyCheck driver = ready_check("appleDriver", "Apple USB driver",
                                               "Apple Mobile Device support is provided by macOS.");
    DependencyCheck service;
    if (!backend) {
        service =
            missing_check("deviceService", "Device service",
                          "The packaged backend must be repaired before checking USB devices.",
                          "Reinstall Quorvane");
    } else if (auto probe = request_with_timeout(*backend, "discover", nlohmann::json::object(),
                                                 &OperationTimeouts::device_query)) {
        // The probe tests discovery itself, not whether a phone is connected.
        service = ready_check("deviceService", "Device service",
                              "Apple USB device discovery is available.");
    } else {
        service = warning_check("deviceService", "Device service", probe.error().message,
                                "Reconnect the iPhone, restart Apple device services, then retry");
    }
    checks.push_back(driver);
    checks.push_back(std::move(service));

    EnvironmentReport report;
    report.platform = build_platform();
    report.python_version = "Bundled CPython 3.13";
    report.pymobiledevice_version = std::string(kSupportedWorkerVersion);
    report.all_ready = true;
    for (const DependencyCheck& check : checks) {
        report.all_ready = report.all_ready && check.status == CheckStatus::Ready;
    }
    report.checks = std::move(checks);
    return report;
}

EnvironmentReport PyMobileDeviceBridge::environment() {
    return bundled_environment_report();
}

Result<EnvironmentReport> PyMobileDeviceBridge::repair_setup() {
    auto operation = try_operation();
    if (!operation) {
        return std::move(operation).error();
    }
    if (snapshot().restore_required) {
        return BridgeError(BridgeErrorCode::Busy,
                           "Restore the location request before repairing the Python setup.");
    }
    worker_->stop_gracefully();
    // A repair is the moment the worker executable may have been replaced: check it again.
    forget_verified_sidecar();
    return bundled_environment_report();
}

}  // namespace quorvane
