#include "desktop/content_policy.hpp"

#include <algorithm>

namespace quorvane::desktop {

const PolicyDirective* ContentPolicy::find(std::string_view name) const {
    for (const auto& directive : directives_) {
        if (directive.name == name) {
            return &directive;
        }
    }
    return nullptr;
}

void ContentPolicy::add_sources(std::string_view name, const std::vector<std::string>& nonces,
                                const std::vector<std::string>& hashes) {
    if (nonces.empty() && hashes.empty()) {
        return;
    }
    auto it = std::find_if(directives_.begin(), directives_.end(),
                           [&](const PolicyDirective& d) { return d.name == name; });
    if (it == directives_.end()) {
        directives_.push_back({std::string(name), {}});
        it = std::prev(directives_.end());
    }
    auto& sources = it->sources;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
        sources.insert(sources.begin(), "'self'");
    }
    for (const auto& nonce : nonces) {
        sources.push_back("'nonce-" + nonce + "'");
    }
    sources.insert(sources.end(), hashes.begin(), hashes.end());
}

std::string ContentPolicy::header_value() const {
    std::string out;
    for (const auto& directive : directives_) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

}  // namespace quorvane::desktop
