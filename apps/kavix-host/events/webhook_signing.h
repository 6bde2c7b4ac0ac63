#pragma once
// The signature a webhook receiver checks: HMAC-SHA256 with the hook's
// secret over "<timestamp>.<body>", so that it proves both the origin and
// the freshness of a delivery. Also the retry delays between attempts.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kavix_host::events {

// Header names of a delivery.
inline constexpr const char* timestampHeader = "X-Kavix-Timestamp"; // Unix seconds
inline constexpr const char* signatureHeader = "X-Kavix-Signature"; // "v1=<64 hex digits>"
inline constexpr const char* eventIdHeader = "X-Kavix-Event-Id";    // the record id, for receivers' dedup

// Lowercase hex of HMAC-SHA256(key, message).
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// The signature header's value.
std::string webhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body);

// Exponential backoff with full jitter: uniform in [0, min(max, min * 2^attempt)]
// (attempt 0 is the first retry). Full jitter spreads the retries of many
// hosts that lost the same receiver at the same moment.
std::chrono::milliseconds backoffDelay(unsigned attempt, std::chrono::milliseconds min, std::chrono::milliseconds max,
                                       std::mt19937_64& random);

} // namespace kavix_host::events
