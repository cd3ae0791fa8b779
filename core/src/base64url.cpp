/*
 * Converts bytes to unpadded base64url text and back. Both directions rest on one alphabet, from
 * which the reverse table is built at compile time. Decoding is strict, so each byte sequence has
 * exactly one accepted spelling, the one encode gives.
 */
#include "kestrovan/base64url.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    // Indexed as unsigned char, since a plain char above 0x7F may be negative.
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kReverse = make_reverse();

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Four characters per three bytes, rounded up: 1, 2 and 3 bytes give 2, 3 and 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        // The missing third byte counts as zero: FB FF gives the values 62, 63, 60, written "-_8".
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    if (text.find('=') != std::string_view::npos)
        return std::unexpected("base64url: padding is not allowed");
    // One leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::unexpected("base64url: invalid length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::unexpected("base64url: invalid character");
        // Bits already written out drop off the top of the unsigned accumulator; at most 6 are
        // still pending here.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // "QQ" decodes to 0x41 with four zero bits left over; "QR" would give the same byte but leaves
    // 0001, so it is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected("base64url: non-zero trailing bits");
    return out;
}

} // namespace kestrovan::base64url
