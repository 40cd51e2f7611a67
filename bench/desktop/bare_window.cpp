// A bare WebKitGTK window: plain GTK 3 and one WebKitWebView, no application code. It loads the
// page named on its command line at the application window's size, so that any figure of the
// application window (frames drawn, time to first paint) can be measured beside it in one run.
//
//   quorvane_bare_window [--automation] [--policy=always|never] [--width=N] [--height=N] PAGE
//
// PAGE is a file path or a URL. Every change of the page's title is printed to standard output as
// "title=<text>", so that a page can report what it measured (see frame-count.html). With
// --automation, WebKitWebDriver may drive the window as it drives the application's (which takes
// the same switch): the web context allows automation and the view is marked as automated.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (title && *title) {
        std::printf("title=%s\n", title);
        std::fflush(stdout);
    }
}

bool take(const char* arg, const char* name, const char** value) {
    std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=')
        return false;
    *value = arg + n + 1;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: quorvane_bare_window [--automation] [--policy=always|never] [--width=N] "
                 "[--height=N] PAGE\n");
    return 2;
}

// WebKitWebDriver drives the window's own view, never a new one.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
    return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "quorvane_bare_window: cannot open a display\n");
        return 1;
    }
    const char* page = nullptr;
    const char* policy = nullptr;
    bool automation = false;
    int width = 1440, height = 900;
    for (int i = 1; i < argc; ++i) {
        const char* value = nullptr;
        if (std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
        } else if (take(argv[i], "--policy", &value)) {
            policy = value;
        } else if (take(argv[i], "--width", &value)) {
            width = std::atoi(value);
        } else if (take(argv[i], "--height", &value)) {
            height = std::atoi(value);
        } else if (argv[i][0] == '-' || page) {
            return usage();
        } else {
            page = argv[i];
        }
    }
    if (!page || width <= 0 || height <= 0)
        return usage();
    if (policy && std::strcmp(policy, "always") != 0 && std::strcmp(policy, "never") != 0)
        return usage();

    // A path becomes a file URI; anything with a scheme is loaded as given.
    std::string uri = page;
    if (!g_uri_peek_scheme(page)) {
        GFile* file = g_file_new_for_commandline_arg(page);
        char* text = g_file_get_uri(file);
        uri = text;
        g_free(text);
        g_object_unref(file);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-controlled-by-automation",
                                              automation ? TRUE : FALSE, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, automation);
    if (automation) {
        WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(view));
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
    }
    if (policy) {
        webkit_settings_set_hardware_acceleration_policy(
            settings, std::strcmp(policy, "never") == 0
                          ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
