// The worker's error codes and the sentences the simulator answers them with.
#pragma once

#include <string>
#include <vector>

namespace quorvane::simulator {

// Every error code a worker may answer with, in byte order. Written apart from the backend's own
// table, so that tests can hold one against the other.
std::vector<std::string> error_codes();

// The user-facing sentence for a worker error code (a generic one for codes it does not know).
std::string default_error_message(const std::string& code);

// True when the text may stand as a progress event or stage: 1 to 128 bytes of ASCII letters,
// digits, ".", "_" and "-".
bool is_structured_value(const std::string& text);

}  // namespace quorvane::simulator
