/*
 * Turns JSON text into a value or one error text, by running the library's event parser into the
 * depth-limited builder.
 */
#include "base/bounded_json.hpp"

namespace quorvane {

std::string nested_too_deep_text(std::size_t limit) {
    return "the value is nested more than " + std::to_string(limit) + " levels deep";
}

std::string json_error_text(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        // Without a closing "] " the text stays whole.
        if (auto end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

template <class BasicJson>
Result<BasicJson, std::string> read_json(std::string_view text, std::size_t max_depth) {
    // The builder fills this by reference, so a failed parse leaves it half built and only the
    // fault is returned.
    BasicJson value;
    BoundedJsonBuilder<BasicJson> builder(value, max_depth);
    if (BasicJson::sax_parse(text, &builder)) {
        return value;
    }
    return builder.fault().value_or("the text is not one JSON value");
}

// The template body is visible only here, so another JSON type needs its own instantiation or it
// won't link.
template Result<nlohmann::json, std::string> read_json(std::string_view, std::size_t);
template Result<nlohmann::ordered_json, std::string> read_json(std::string_view, std::size_t);

}  // namespace quorvane
