#pragma once
// Self-contained MD5 (RFC 1321), used only to derive function ids from names.
#include <array>
#include <cstdint>
#include <string_view>

namespace sms_rpc {

using md5_digest = std::array<std::uint8_t, 16>;

md5_digest md5(std::string_view data);

} // namespace sms_rpc
