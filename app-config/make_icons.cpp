// Draws the application mark and writes the icons: the 32x32 RGBA window icon as generated C++,
// and the bundle icons (32x32, 128x128 and 256x256 PNG, an .icns and an .ico built from PNGs).
//
//   quorvane_make_icons <window_icon.cpp> <window_icon.hpp> <icons-dir>
//
// The mark: a gradient map pin (cyan at the top to violet at the bottom) with a white diamond and
// two short light strokes, on a dark indigo rounded square.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void rounded_square(cairo_t* cr, double size, double radius) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, size - radius, radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, size - radius, size - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, radius, size - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, radius, radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

cairo_surface_t* draw_mark(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;

    rounded_square(cr, s, s * 0.22);
    cairo_set_source_rgb(cr, 0x1e / 255.0, 0x1b / 255.0, 0x4b / 255.0);
    cairo_fill(cr);

    // The pin: a circle whose lower half narrows to a point.
    const double cx = s * 0.5, cy = s * 0.42, r = s * 0.25, tip = s * 0.86;
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, M_PI * 0.80, M_PI * 2.20);
    cairo_curve_to(cr, cx + r * 0.75, cy + r * 1.05, cx + r * 0.25, tip - s * 0.08, cx, tip);
    cairo_curve_to(cr, cx - r * 0.25, tip - s * 0.08, cx - r * 0.75, cy + r * 1.05,
                   cx + r * std::cos(M_PI * 0.80), cy + r * std::sin(M_PI * 0.80));
    cairo_close_path(cr);
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, cy - r, 0, tip);
    cairo_pattern_add_color_stop_rgb(gradient, 0, 0x22 / 255.0, 0xd3 / 255.0, 0xee / 255.0);
    cairo_pattern_add_color_stop_rgb(gradient, 1, 0x8b / 255.0, 0x5c / 255.0, 0xf6 / 255.0);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);

    // The white diamond in the pin's head.
    const double d = r * 0.48;
    cairo_move_to(cr, cx, cy - d);
    cairo_line_to(cr, cx + d, cy);
    cairo_line_to(cr, cx, cy + d);
    cairo_line_to(cr, cx - d, cy);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);

    // Two short light strokes beside the pin's point.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, std::max(1.0, s * 0.045));
    cairo_set_source_rgba(cr, 0xc7 / 255.0, 0xd2 / 255.0, 0xfe / 255.0, 0.9);
    cairo_move_to(cr, s * 0.22, s * 0.80);
    cairo_line_to(cr, s * 0.34, s * 0.80);
    cairo_move_to(cr, s * 0.66, s * 0.80);
    cairo_line_to(cr, s * 0.78, s * 0.80);
    cairo_stroke(cr);

    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// Cairo keeps premultiplied native-endian ARGB; the window icon wants straight RGBA bytes.
std::vector<std::uint8_t> to_rgba(cairo_surface_t* surface) {
    const int w = cairo_image_surface_get_width(surface);
    const int h = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    std::vector<std::uint8_t> rgba;
    rgba.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        auto row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = row[x];
            unsigned a = p >> 24;
            auto straight = [a](unsigned c) {
                return a ? static_cast<std::uint8_t>((c * 255 + a / 2) / a) : 0;
            };
            rgba.push_back(straight((p >> 16) & 0xff));
            rgba.push_back(straight((p >> 8) & 0xff));
            rgba.push_back(straight(p & 0xff));
            rgba.push_back(static_cast<std::uint8_t>(a));
        }
    }
    return rgba;
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::string*>(closure);
    out->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

std::string png_of(int size) {
    cairo_surface_t* surface = draw_mark(size);
    std::string png;
    cairo_surface_write_to_png_stream(surface, append, &png);
    cairo_surface_destroy(surface);
    return png;
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
}
void put_le16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((v >> shift) & 0xff);
}

// An .icns whose entries are PNG images: ic07 (128), ic08 (256).
std::string icns(const std::string& png128, const std::string& png256) {
    std::string body;
    for (auto [type, png] : {std::pair{"ic07", &png128}, std::pair{"ic08", &png256}}) {
        body += type;
        put_be32(body, static_cast<std::uint32_t>(png->size() + 8));
        body += *png;
    }
    std::string out = "icns";
    put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

// An .ico whose entries are PNG images.
std::string ico(const std::vector<std::pair<int, std::string>>& images) {
    std::string out;
    put_le16(out, 0);
    put_le16(out, 1);
    put_le16(out, static_cast<std::uint16_t>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += static_cast<char>(size >= 256 ? 0 : size);
        out += '\0';
        out += '\0';
        put_le16(out, 1);
        put_le16(out, 32);
        put_le32(out, static_cast<std::uint32_t>(png.size()));
        put_le32(out, offset);
        offset += static_cast<std::uint32_t>(png.size());
    }
    for (const auto& [size, png] : images)
        out += png;
    return out;
}

bool write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        std::cerr << "make_icons: cannot write " << path << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quorvane_make_icons <window_icon.cpp> <window_icon.hpp> <icons-dir>\n";
        return 2;
    }
    cairo_surface_t* small = draw_mark(32);
    std::vector<std::uint8_t> rgba = to_rgba(small);
    cairo_surface_destroy(small);

    std::ostringstream cpp;
    cpp << "// Generated by quorvane_make_icons. Do not edit.\n#include "
           "\"desktop/generated/window_icon.hpp\"\n\n"
        << "namespace quorvane::desktop::generated {\nnamespace {\nconst std::uint8_t kRgba[] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 24 == 0)
            cpp << "\n";
        cpp << static_cast<unsigned>(rgba[i]) << ',';
    }
    cpp << "\n};\n}  // namespace\n\nstd::span<const std::uint8_t> window_icon_rgba() { return "
           "kRgba; }\n\n"
        << "}  // namespace quorvane::desktop::generated\n";
    std::string hpp =
        "// Generated by quorvane_make_icons. Do not edit.\n#pragma once\n\n#include <cstdint>\n"
        "#include <span>\n\nnamespace quorvane::desktop::generated {\n\n"
        "inline constexpr int kWindowIconSize = 32;\n"
        "std::span<const std::uint8_t> window_icon_rgba();\n\n"
        "}  // namespace quorvane::desktop::generated\n";

    const fs::path icons = argv[3];
    fs::create_directories(icons);
    const std::string png32 = png_of(32), png128 = png_of(128), png256 = png_of(256);
    bool ok = write(argv[1], cpp.str()) && write(argv[2], hpp) &&
              write(icons / "32x32.png", png32) && write(icons / "128x128.png", png128) &&
              write(icons / "128x128@2x.png", png256) &&
              write(icons / "icon.icns", icns(png128, png256)) &&
              write(icons / "icon.ico", ico({{32, png32}, {128, png128}, {256, png256}}));
    return ok ? 0 : 1;
}
