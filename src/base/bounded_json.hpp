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
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvane {

// How deep a value read from outside may nest (an array or object counts one level). What the
// application itself exchanges nests fewer than ten.
inline constexpr std::size_t kMaxJsonDepth = 256;

// "the value is nested more than 256 levels deep"
std::string nested_too_deep_text(std::size_t limit);

// The JSON library's error text without its "[json.exception.parse_error.101] " prefix.
std::string json_error_text(const std::exception& error);

// Builds a value from the events `BasicJson::sax_parse` sends (those of `nlohmann::json_sax`), the
// same value the library's own parse builds, and stops at the first array or object that would go
// deeper than `max_depth`, before building it. `fault` then says what stopped it: the depth, or the
// parser's error text.
template <class BasicJson>
class BoundedJsonBuilder {
  public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;
    using exception_t = typename BasicJson::exception;

    BoundedJsonBuilder(BasicJson& root, std::size_t max_depth)
        : root_(root), max_depth_(max_depth) {}

    bool null() { return add(BasicJson(nullptr)); }
    bool boolean(bool value) { return add(BasicJson(value)); }
    bool number_integer(number_integer_t value) { return add(BasicJson(value)); }
    bool number_unsigned(number_unsigned_t value) { return add(BasicJson(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) {
        return add(BasicJson(value));
    }
    bool string(string_t& value) { return add(BasicJson(value)); }
    bool binary(binary_t& value) {
        BasicJson bytes(BasicJson::value_t::binary);
        bytes.get_binary() = std::move(value);
        return add(std::move(bytes));
    }
    // The next value is this member of the object open innermost.
    bool key(string_t& key) {
        member_ = &(*open_.back())[key];
        return true;
    }
    bool start_object(std::size_t /*size*/) { return enter(BasicJson::value_t::object); }
    bool start_array(std::size_t /*size*/) { return enter(BasicJson::value_t::array); }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const exception_t& error) {
        fault_ = json_error_text(error);
        return false;
    }

    // The levels open where the parser is now.
    std::size_t depth() const { return open_.size(); }
    bool too_deep() const { return too_deep_; }
    const std::optional<std::string>& fault() const { return fault_; }

  private:
    // Puts `value` where the parser is: the root, the next element of the array open innermost,
    // or the member whose key came last. Returns where it now is.
    BasicJson& place(BasicJson&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        if (open_.back()->is_array())
            return open_.back()->emplace_back(std::move(value));
        *member_ = std::move(value);
        return *member_;
    }
    bool add(BasicJson&& value) {
        place(std::move(value));
        return true;
    }

    bool enter(typename BasicJson::value_t kind) {
        if (open_.size() == max_depth_) {
            too_deep_ = true;
            fault_ = nested_too_deep_text(max_depth_);
            return false;
        }
        open_.push_back(&place(BasicJson(kind)));
        return true;
    }

    BasicJson& root_;
    std::size_t max_depth_;
    // The arrays and objects open, outermost first; each is the last value placed in the one
    // before it, so none moves while it is open.
    std::vector<BasicJson*> open_;
    BasicJson* member_ = nullptr;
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
