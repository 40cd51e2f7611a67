// Random identifiers.
#pragma once

#include <string>

namespace quorvane {

// A fresh random UUID version 4 in its hyphenated lower-case form (36 characters), drawn from the
// system's random source (see random_bytes).
std::string new_uuid_v4();

}  // namespace quorvane
