// A content security policy as an ordered list of directives, each with its sources in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop {

struct PolicyDirective {
    std::string name;  // "default-src", …
    std::vector<std::string> sources;
};

class ContentPolicy {
  public:
    ContentPolicy() = default;
    explicit ContentPolicy(std::vector<PolicyDirective> directives)
        : directives_(std::move(directives)) {}

    const std::vector<PolicyDirective>& directives() const { return directives_; }
    const PolicyDirective* find(std::string_view name) const;

    // Adds nonce and hash sources to a directive, creating it when absent; 'self' is put first
    // unless it is there, then the nonces, then the hashes. Nothing changes when both lists are
    // empty.
    void add_sources(std::string_view name, const std::vector<std::string>& nonces,
                     const std::vector<std::string>& hashes);

    // "default-src 'self'; connect-src …" as the Content-Security-Policy header carries it.
    std::string header_value() const;

  private:
    std::vector<PolicyDirective> directives_;
};

}  // namespace quorvane::desktop
