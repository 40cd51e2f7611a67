// The framework's own commands ("framework:event|listen", "framework:window|title", …): a table
// from each name to its handler. The handlers read their arguments and shape their answers here;
// what they ask of the events and of the calling window goes through FrameworkHost, which the
// window layer implements on the main thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "desktop/app_context.hpp"
#include "desktop/ipc.hpp"

namespace quorvane::desktop {

// The calling window as the page may read it.
struct WindowFacts {
    int width = 0;  // inner and outer size alike
    int height = 0;
    int x = 0;  // inner and outer position alike
    int y = 0;
    int scale_factor = 1;
    std::string title;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool resizable = false;
    bool decorated = false;
    bool dark_theme = false;  // the desktop prefers a dark theme
};

// What a framework command may ask of the application and of the window whose page called it.
// Called on the main thread.
class FrameworkHost {
  public:
    virtual ~FrameworkHost() = default;
    virtual const AppContext& context() const = 0;
    // Registers a listener of the calling page after everything queued before it, so that no
    // event emitted earlier reaches it, then answers its id.
    virtual void listen(const std::string& event, Responder responder) = 0;
    virtual void unlisten(const std::string& event, std::uint64_t id) = 0;
    // To every window listening.
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    // To the window with this label, when it exists and listens.
    virtual void emit_to(const std::string& label, const std::string& event,
                         const nlohmann::json& payload) = 0;
    virtual WindowFacts window_facts() = 0;
    virtual void toggle_maximize() = 0;
    // Destroys the calling window after the answers already given have left.
    virtual void destroy_window() = 0;
};

// Runs the framework command the request names, which then owns its responder; false when there
// is no command of that name.
bool run_framework_command(FrameworkHost& host, IpcRequest& request);

}  // namespace quorvane::desktop
