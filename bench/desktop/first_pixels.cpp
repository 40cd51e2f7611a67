// When a window's first content reaches the screen. The page's own paint timing is taken before the
// engine draws, so it does not show how long drawing the first frame takes; this watches the display.
//
//   quorvane_first_pixels [--timeout-ms=N]
//
// Samples rows of the root window (every 4th of the top 240 pixels, every 24th below) every few
// milliseconds. The bare screen and a window that has not drawn yet show at most two colours; the
// first sample with three or more is the first content. Prints "ready" once it has read the screen, then
// "first-pixels=<milliseconds since the epoch>" and exits 0; exits 1 without a display or after the
// time-out. Run it before starting the window, on a display that shows nothing else.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<int> sampled_rows(int height) {
    std::vector<int> rows;
    for (int y = 0; y < height; y += y < 240 ? 4 : 24)
        rows.push_back(y);
    return rows;
}

// Whether the sampled rows hold three colours or more: the bare screen and a mapped window that has
// not drawn yet show at most two (the root's and the window's background), drawn text or a frame more.
bool content_shown(Display* display, Window root, int width, const std::vector<int>& rows) {
    std::vector<unsigned long> colours;
    for (int y : rows) {
        XImage* image = XGetImage(display, root, 0, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
        if (!image)
            continue;
        for (int x = 0; x < width && colours.size() < 3; ++x) {
            const unsigned long pixel = XGetPixel(image, x, 0) & 0xffffffUL;
            if (std::find(colours.begin(), colours.end(), pixel) == colours.end())
                colours.push_back(pixel);
        }
        XDestroyImage(image);
        if (colours.size() >= 3)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    long timeout_ms = 60'000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--timeout-ms=", 13) == 0) {
            timeout_ms = std::atol(argv[i] + 13);
        } else {
            std::fprintf(stderr, "usage: quorvane_first_pixels [--timeout-ms=N]\n");
            return 2;
        }
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "quorvane_first_pixels: cannot open the display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    const std::vector<int> rows = sampled_rows(attributes.height);
    const long long deadline = now_ms() + timeout_ms;
    std::printf("ready\n");
    std::fflush(stdout);
    while (now_ms() < deadline) {
        if (content_shown(display, root, attributes.width, rows)) {
            std::printf("first-pixels=%lld\n", now_ms());
            XCloseDisplay(display);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    XCloseDisplay(display);
    return 1;
}
