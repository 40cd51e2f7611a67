// The one reader of JSON text for everything the backend reads: the worker's lines, a later
// launch's message, the update feed, the configuration, the page's calls. It refuses a value
// nested deeper than a bound while it parses, so no such value is ever built: the parser keeps its
// own nesting on the heap, but copying, comparing, writing and reading a value recurse, and a value
// nested a million deep would exhaust the stack wherever it went next.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane {

// How deep a value read from outside may nest (an array or object counts one level). What the
// application itself exchanges nests fewer than ten.
inline constexpr std::size_t kMaxJsonDepth = 256;

// "the value is nested more than 256 levels deep"
std::string nested_too_deep_text(std::size_t limit);

// The JSON library's error text without its "[json.exception.parse_error.101] " prefix.
std::string json_error_text(const std::exception& error);

// Builds a value from the parser's events, as the library's own builder does, and stops at the
// first array or object that would go deeper than `max_depth`. `fault` then says what stopped it:
// the depth, or the parser's error text.
template <class BasicJson>
class BoundedJsonBuilder {
  public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    BoundedJsonBuilder(BasicJson& root, std::size_t max_depth)
        : dom_(root, false), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(string_t& value) { return dom_.string(value); }
    bool binary(binary_t& value) { return dom_.binary(value); }
    bool key(string_t& key) { return dom_.key(key); }
    bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
    bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        fault_ = json_error_text(error);
        return dom_.parse_error(position, token, error);
    }

    // The levels open where the parser is now.
    std::size_t depth() const { return depth_; }
    bool too_deep() const { return too_deep_; }
    const std::optional<std::string>& fault() const { return fault_; }

  private:
    bool enter() {
        if (depth_ == max_depth_) {
            too_deep_ = true;
            fault_ = nested_too_deep_text(max_depth_);
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::optional<std::string> fault_;
};

// `text` read as exactly one JSON value (white space around it allowed), nested at most
// `max_depth` levels; else the reader's error text.
template <class BasicJson>
Result<BasicJson, std::string> read_json(std::string_view text,
                                         std::size_t max_depth = kMaxJsonDepth);

extern template Result<nlohmann::json, std::string> read_json(std::string_view, std::size_t);
extern template Result<nlohmann::ordered_json, std::string> read_json(std::string_view,
                                                                      std::size_t);

}  // namespace quorvane
