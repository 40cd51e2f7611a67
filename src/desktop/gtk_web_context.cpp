// The web context every window's view shares: where it keeps its data, the cache model, the
// application's scheme and the assets it serves, downloads, and automation by WebKitWebDriver; and
// what each view's content manager injects into the application's own documents.
#include <epoxy/gl.h>

#include "desktop/download_target.hpp"
#include "desktop/generated/page_bridge_text.hpp"
#include "desktop/gpu_device.hpp"
#include "desktop/gtk_core.hpp"
#include "desktop/page_message.hpp"

namespace quorvane::desktop::gtk {
namespace fs = std::filesystem;

namespace {

constexpr char kMessageHandler[] = "quorvane";

struct ContextLink {
    std::weak_ptr<Core> core;
};

void free_context_link(gpointer data, GClosure*) {
    delete static_cast<ContextLink*>(data);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto core = static_cast<ContextLink*>(data)->core.lock();
    auto window =
        core ? std::static_pointer_cast<GtkWindowImpl>(core->get_window("main")) : nullptr;
    return window ? window->view : nullptr;
}

// WebKitWebDriver drives the application's own window, never a new one.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto core = static_cast<ContextLink*>(data)->core.lock();
    if (!core)
        return;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, core->context().product_name.c_str());
    const auto& v = core->context().package.semver;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                          new ContextLink{core}, free_context_link, GConnectFlags(0));
}

}  // namespace

// Whether this display's OpenGL is a software rasterizer (no GPU, as under Xvfb or in a virtual
// machine without 3D). There, compositing the page's layers with GL redoes every blur and shadow
// on the CPU at each frame: a page with a blurred full-window layer over anything that moves gets
// about one frame a second. The web view then paints without GL, only what changed. With a GPU the
// web view keeps accelerated compositing. Asked once, on a window of its own: a GL context on the
// application's window would make GDK draw that window with GL. Without a GPU device node the
// answer is known without a context, whose creation holds the first paint by some 60 ms.
bool software_gl() {
    static const bool software = [] {
        if (!gpu_device_present())
            return true;
        GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_widget_realize(probe);
        GError* error = nullptr;
        GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
        std::string renderer;
        bool usable = context && gdk_gl_context_realize(context, &error);
        if (usable) {
            gdk_gl_context_make_current(context);
            if (const GLubyte* name = glGetString(GL_RENDERER))
                renderer = reinterpret_cast<const char*>(name);
            gdk_gl_context_clear_current();
        }
        g_clear_error(&error);
        if (context)
            g_object_unref(context);
        gtk_widget_destroy(probe);
        if (!usable)
            return true;  // no usable OpenGL at all: nothing to accelerate with
        for (const char* rasterizer : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"}) {
            if (renderer.find(rasterizer) != std::string::npos)
                return true;
        }
        return false;
    }();
    return software;
}

WebKitWebContext* Core::web_context() {
    if (web_context_)
        return web_context_;
    auto data_dir = app_local_data_dir();
    fs::path app_dir = data_dir.ok() ? data_dir.value() : temp_dir() / "Quorvane";
    fs::path base = app_dir / "webview";
    // Local storage holds the user's places: every directory on the way is this user's alone.
    // Where that cannot be, nothing is kept on disk rather than kept where others may read it.
    bool kept = true;
    for (const fs::path& dir : {app_dir, base, base / "data", base / "cache"})
        kept = kept && make_private_dir(dir).ok();
    WebKitWebsiteDataManager* manager =
        kept ? webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                               "base-cache-directory", (base / "cache").c_str(),
                                               nullptr)
             : webkit_website_data_manager_new_ephemeral();
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // The smallest model that keeps a resource nobody uses yet: the entry document preloads the
    // typeface, and under the viewer model (no such resources kept) the preloaded file was dropped
    // at once and fetched again when the first render asked for it, about 70 ms later.
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);

    webkit_web_context_register_uri_scheme(
        web_context_, kAppScheme.data(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
            if (core) {
                core->serve_asset(request);
            } else {
                GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closing");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
        },
        new std::weak_ptr<Core>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context_), kAppScheme.data());

    g_signal_connect_data(
        web_context_, "download-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
            if (auto core = static_cast<ContextLink*>(data)->core.lock())
                core->start_download(download);
        })),
        new ContextLink{weak_from_this()}, free_context_link, GConnectFlags(0));

    if (options_.automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect_data(web_context_, "automation-started", G_CALLBACK(on_automation_started),
                              new ContextLink{weak_from_this()}, free_context_link,
                              GConnectFlags(0));
    }

    return web_context_;
}

// The page bridge and the settings a test build gives the page, injected into the application's
// own documents only, and the message handler the bridge calls.
WebKitUserContentManager* Core::new_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {allowed.c_str(), nullptr};
    for (const std::string& source :
         {page_bridge_script(generated::kPageBridgeJs, token_, dispatch_key_),
          service_origins_script(context_.page_service_origins)}) {
        if (source.empty())
            continue;
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);
    return content;
}

// ---- Assets and downloads ---------------------------------------------------------------------

void Core::serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    DesktopResult<AssetResponse> served = DesktopError{"Only quorvane://localhost/ is served."};
    if (uri && is_app_uri(uri))
        served = assets_.serve(webkit_uri_scheme_request_get_path(request));
    if (!served.ok()) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    AssetResponse& asset = served.value();
    gsize size = asset.body.size();
    GBytes* bytes = g_bytes_new_take(g_memdup2(asset.body.data(), size), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
    if (asset.content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    asset.content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

namespace {

// One download: where the web view writes it, and whether it failed ("finished" follows
// "failed" too). Kept on the download object.
struct DownloadInProgress {
    fs::path dir;
    std::string suggested;
    std::optional<StagedDownload> staged;
    bool failed = false;

    static DownloadInProgress& of(WebKitDownload* download) {
        return *static_cast<DownloadInProgress*>(
            g_object_get_data(G_OBJECT(download), "quorvane-download"));
    }
};

}  // namespace

void Core::start_download(WebKitDownload* download) {
    g_object_set_data_full(G_OBJECT(download), "quorvane-download", new DownloadInProgress,
                           [](gpointer data) { delete static_cast<DownloadInProgress*>(data); });
    g_signal_connect(
        download, "decide-destination",
        G_CALLBACK((+[](WebKitDownload* download, const gchar* suggested, gpointer) -> gboolean {
            DownloadInProgress& state = DownloadInProgress::of(download);
            state.suggested = suggested ? suggested : "";
            auto dir = download_dir();
            if (dir.ok()) {
                std::error_code ignored;
                fs::create_directories(dir.value(), ignored);
                state.dir = dir.value();
                if (auto staged = stage_download(state.dir, state.suggested); staged.ok())
                    state.staged = staged.value();
            }
            if (!state.staged) {
                webkit_download_cancel(download);
                return TRUE;
            }
            gchar* uri = g_filename_to_uri(state.staged->file.c_str(), nullptr, nullptr);
            webkit_download_set_destination(download, uri);
            g_free(uri);
            return TRUE;
        })),
        nullptr);
    g_signal_connect(download, "failed",
                     G_CALLBACK((+[](WebKitDownload* download, GError*, gpointer) {
                         DownloadInProgress::of(download).failed = true;
                     })),
                     nullptr);
    g_signal_connect(download, "finished", G_CALLBACK((+[](WebKitDownload* download, gpointer) {
                         DownloadInProgress& state = DownloadInProgress::of(download);
                         if (!state.staged)
                             return;
                         if (state.failed)
                             discard_download(*state.staged);
                         else
                             (void)place_download(*state.staged, state.dir, state.suggested);
                         state.staged.reset();
                     })),
                     nullptr);
}

}  // namespace quorvane::desktop::gtk
