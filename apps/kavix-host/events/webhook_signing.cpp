// Webhook signatures (OpenSSL HMAC) and retry delays.
#include "events/webhook_signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace kavix_host::events {

// Computes delivery signatures and retry delays. webhookSignature() joins timestamp and body with
// a dot and has this function hash the result under the secret, each digest byte giving two hex
// digits, so 32 bytes become 64. backoffDelay() is independent of both and draws from the caller's
// generator.
std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length))
    throw std::runtime_error("HMAC-SHA256 failed");
  static const char hex[] = "0123456789abcdef";
  std::string out(std::size_t{2} * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[std::size_t{2} * i] = hex[digest[i] >> 4];
    out[std::size_t{2} * i + 1] = hex[digest[i] & 0x0f];
  }
  return out;
}

std::string webhookSignature(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string message;
  message.reserve(timestamp.size() + 1 + body.size());
  message.append(timestamp).append(".").append(body);
  return "v1=" + hmacSha256Hex(secret, message);
}

std::chrono::milliseconds backoffDelay(unsigned attempt, std::chrono::milliseconds min, std::chrono::milliseconds max,
                                       std::mt19937_64& random) {
  std::int64_t ceiling = min.count();
  // Doubling stops on reaching max, so a large attempt count cannot overflow. With 500 and 60000
  // ms, attempt 3 gives 4000, and attempt 7 gives 64000, cut to 60000.
  for (unsigned i = 0; i < attempt && ceiling < max.count(); ++i) ceiling *= 2;
  if (ceiling > max.count()) ceiling = max.count();
  std::uniform_int_distribution<std::int64_t> pick(0, ceiling);
  return std::chrono::milliseconds(pick(random));
}

} // namespace kavix_host::events
