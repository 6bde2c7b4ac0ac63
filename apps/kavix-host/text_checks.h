#pragma once
// Checks on texts that arrive from outside (HTTP requests, configuration,
// topics), shared so that every entry point refuses the same bytes.
#include <string_view>

namespace kavix_host {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace kavix_host
