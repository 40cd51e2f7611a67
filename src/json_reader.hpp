// Strict typed reading of JSON values, with the reader's fault texts ("missing field `x`",
// "invalid type: null, expected f64", ...). The record readers of the IPC arguments and of the
// worker's results are built from these pieces.
//
// Rules: unknown keys are ignored; a missing required key fails as a missing field, checked after
// every present key was read (keys are visited in sorted order); a defaulted field keeps its
// default when missing; an optional field is absent when missing or null; null is refused for
// every other field; a record may also be a JSON array of its field values in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/command_errors.hpp"
#include "bridge_error.hpp"
#include "read_error.hpp"

namespace quorvane {

namespace json_read {

using Json = nlohmann::json;

// What a value is, as the fault texts name it: "null", "boolean `true`", "integer `-1`",
// "floating point `20.0`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);

ReadError missing_field(std::string_view key);
ReadError invalid_type(const Json& found, std::string_view expected);
ReadError invalid_length(std::size_t count, std::string_view expected);
// "unknown variant `v`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view value, std::span<const std::string_view> variants);

// Scalars. A number accepts any JSON number; u64 only integer tokens from 0 to 2^64-1.
ReadResult<double> read_f64(const Json& value);
ReadResult<std::uint64_t> read_u64(const Json& value);
ReadResult<bool> read_bool(const Json& value);
ReadResult<std::string> read_string(const Json& value);

// An enumeration: a string equal to one of `variants` (case-sensitive), or an object with exactly
// one key, that string, mapped to null. Gives the index into `variants`.
ReadResult<std::size_t> read_variant_index(const Json& value,
                                           std::span<const std::string_view> variants);

// A JSON array whose every element reads with `read_element`.
template <class Reader>
auto read_list(const Json& value, Reader&& read_element)
    -> ReadResult<std::vector<typename decltype(read_element(value))::value_type>> {
    using T = typename decltype(read_element(value))::value_type;
    if (!value.is_array()) {
        return invalid_type(value, "a sequence");
    }
    std::vector<T> items;
    items.reserve(value.size());
    for (const Json& element : value) {
        auto item = read_element(element);
        if (!item) {
            return std::move(item).error();
        }
        items.push_back(std::move(item).value());
    }
    return items;
}

// How a field of a record is present.
enum class Presence {
    Required,            // must be given
    Defaulted,           // keeps the target's preset value when missing; null is refused
    Optional,            // absent when missing or null
    OptionalPositional,  // as Optional, but an array form of the record cannot leave it off
};

// How far an array form of the record may stop early.
enum class ArrayForm {
    DefaultsMayBeLeftOff,  // trailing Defaulted / Optional fields may be left off
    AllFields,             // every field must be given, none more
};

struct Field {
    std::string_view key;
    Presence presence;
    // Reads a non-null (or, for non-optional fields, any) value into the target.
    std::function<std::optional<ReadError>(const Json&)> read;
};

// Reads `value` as the record `struct_name` (e.g. "SimulationRequest") with `fields` in
// declaration order. Fields must outlive the call; targets are written as they are read.
std::optional<ReadError> read_record(const Json& value, std::string_view struct_name,
                                     std::span<const Field> fields,
                                     ArrayForm array_form = ArrayForm::DefaultsMayBeLeftOff);

// Field builders: bind a key to a target and a reader such as read_f64 or a record reader.
template <class T, class Reader>
Field required(std::string_view key, T& target, Reader reader) {
    return Field{key, Presence::Required,
                 [&target, reader](const Json& v) -> std::optional<ReadError> {
                     auto r = reader(v);
                     if (!r) {
                         return std::move(r).error();
                     }
                     target = std::move(r).value();
                     return std::nullopt;
                 }};
}

template <class T, class Reader>
Field defaulted(std::string_view key, T& target, Reader reader) {
    Field field = required(key, target, reader);
    field.presence = Presence::Defaulted;
    return field;
}

template <class T, class Reader>
Field optional(std::string_view key, std::optional<T>& target, Reader reader,
               Presence presence = Presence::Optional) {
    return Field{key, presence, [&target, reader](const Json& v) -> std::optional<ReadError> {
                     auto r = reader(v);
                     if (!r) {
                         return std::move(r).error();
                     }
                     target = std::move(r).value();
                     return std::nullopt;
                 }};
}

}  // namespace json_read

// Reads the argument `key` of the IPC arguments object `args` with `reader`; on failure the
// error's message is the complete invalid-argument text (base/command_errors.hpp): the missing-key
// form, or the reader's description after "invalid args `{key}` for command `{command}`: ".
template <class Reader>
auto read_ipc_argument(const nlohmann::json& args, std::string_view command, std::string_view key,
                       Reader&& reader) -> decltype(reader(args)) {
    const std::string name(key);
    if (!args.is_object() || !args.contains(name)) {
        return ReadError{missing_key_text(command, key)};
    }
    auto result = reader(args.at(name));
    if (!result) {
        return ReadError{invalid_args_text(command, key, result.error().message)};
    }
    return result;
}

}  // namespace quorvane
