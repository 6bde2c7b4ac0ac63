#pragma once
// CORS: the origins a configuration allows, and the header fields a reply
// to one of them carries.
#include <string>
#include <utility>
#include <vector>

namespace kavix_host {

// The origins of an `http.cors_origins` value: a JSON array of texts or a
// comma-separated text. Throws std::invalid_argument for anything else (an
// origin with a path, a wildcard, a value that is no text).
std::vector<std::string> parseCorsOrigins(const std::string& text);

// The fields for a request from `origin` (null: none sent); none unless it
// is one of `allowed`. A preflight also names the methods and fields allowed.
std::vector<std::pair<std::string, std::string>> corsFields(const std::vector<std::string>& allowed,
                                                            const std::string* origin, bool preflight);

} // namespace kavix_host
