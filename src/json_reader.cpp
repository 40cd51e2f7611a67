#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quorvane {

namespace json_read {

namespace {

std::string format_float(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Written like "20.0", "0.5" and "1.8446744073709552e19": plain notation with a decimal
    // point for moderate magnitudes, so that a whole number still reads as a float.
    const double magnitude = std::fabs(value);
    const bool scientific = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-5);
    char buffer[64];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value,
                      scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (auto plus = text.find("e+"); plus != std::string::npos) {
        text.erase(plus + 1, 1);
    }
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Long texts are cut to their beginning before quoting.
std::string quote(const std::string& whole) {
    return in_quotes(short_prefix(whole));
}

}  // namespace

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::string:
            return "string " + quote(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

ReadError missing_field(std::string_view key) {
    return ReadError{"missing field `" + std::string(key) + "`"};
}

ReadError invalid_type(const Json& found, std::string_view expected) {
    return ReadError{"invalid type: " + describe(found) + ", expected " + std::string(expected)};
}

ReadError invalid_length(std::size_t count, std::string_view expected) {
    return ReadError{"invalid length " + std::to_string(count) + ", expected " +
                     std::string(expected)};
}

ReadError unknown_variant(std::string_view value, std::span<const std::string_view> variants) {
    std::string message = "unknown variant `";
    message.append(short_prefix(value));
    if (variants.empty()) {
        message.append("`, there are no variants");
        return ReadError{std::move(message)};
    }
    message.append("`, expected ");
    if (variants.size() > 2) {
        message.append("one of ");
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i > 0) {
            message.append(variants.size() == 2 ? " or " : ", ");
        }
        message.push_back('`');
        message.append(variants[i]);
        message.push_back('`');
    }
    return ReadError{std::move(message)};
}

ReadResult<double> read_f64(const Json& value) {
    if (!value.is_number()) {
        return invalid_type(value, "f64");
    }
    return value.get<double>();
}

ReadResult<std::uint64_t> read_u64(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        // Parsed text stores non-negative integers unsigned; values built in code may not.
        const auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return static_cast<std::uint64_t>(number);
        }
        return ReadError{"invalid value: integer `" + std::to_string(number) + "`, expected u64"};
    }
    return invalid_type(value, "u64");
}

ReadResult<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) {
        return invalid_type(value, "a boolean");
    }
    return value.get<bool>();
}

ReadResult<std::string> read_string(const Json& value) {
    if (!value.is_string()) {
        return invalid_type(value, "a string");
    }
    return value.get<std::string>();
}

ReadResult<std::size_t> read_variant_index(const Json& value,
                                           std::span<const std::string_view> variants) {
    const Json* payload = nullptr;
    std::string_view name;
    if (value.is_string()) {
        name = value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        if (value.size() != 1) {
            return ReadError{"invalid value: map, expected map with a single key"};
        }
        name = value.begin().key();
        payload = &value.begin().value();
    } else {
        return invalid_type(value, "string or map");
    }
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == name) {
            if (payload != nullptr && !payload->is_null()) {
                return invalid_type(*payload, "unit variant");
            }
            return i;
        }
    }
    return unknown_variant(name, variants);
}

namespace {

bool may_be_absent(Presence presence) {
    return presence == Presence::Optional || presence == Presence::OptionalPositional;
}

std::optional<ReadError> read_field(const Field& field, const Json& value) {
    if (may_be_absent(field.presence) && value.is_null()) {
        return std::nullopt;
    }
    return field.read(value);
}

std::optional<ReadError> read_object(const Json& value, std::span<const Field> fields) {
    std::vector<bool> seen(fields.size(), false);
    // nlohmann::json keeps object keys sorted, so keys are visited in sorted order.
    for (auto item = value.begin(); item != value.end(); ++item) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key == item.key()) {
                if (auto error = read_field(fields[i], item.value())) {
                    return error;
                }
                seen[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return missing_field(fields[i].key);
        }
    }
    return std::nullopt;
}

std::optional<ReadError> read_array(const Json& value, std::string_view struct_name,
                                    std::span<const Field> fields, ArrayForm array_form) {
    const std::size_t count = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < count) {
            if (auto error = read_field(fields[i], value[i])) {
                return error;
            }
            continue;
        }
        const Presence presence = fields[i].presence;
        bool may_stop_here = array_form == ArrayForm::DefaultsMayBeLeftOff &&
                             (presence == Presence::Defaulted || presence == Presence::Optional);
        if (!may_stop_here) {
            return invalid_length(count, "struct " + std::string(struct_name) + " with " +
                                             std::to_string(fields.size()) + " elements");
        }
    }
    if (count > fields.size()) {
        return invalid_length(count, "fewer elements in array");
    }
    return std::nullopt;
}

}  // namespace

std::optional<ReadError> read_record(const Json& value, std::string_view struct_name,
                                     std::span<const Field> fields, ArrayForm array_form) {
    if (value.is_object()) {
        return read_object(value, fields);
    }
    if (value.is_array()) {
        return read_array(value, struct_name, fields, array_form);
    }
    return invalid_type(value, "struct " + std::string(struct_name));
}

}  // namespace json_read

}  // namespace quorvane
