// The outcome of reading a value from JSON, apart from the readers themselves, so that headers
// declaring readers need not pull in the JSON library.
#pragma once

#include <string>

#include "base/result.hpp"

namespace quorvane {

// A reader's fault description, e.g. "missing field `latitude`".
struct ReadError {
    std::string message;
    bool operator==(const ReadError&) const = default;
};

template <class T>
using ReadResult = Result<T, ReadError>;

}  // namespace quorvane
