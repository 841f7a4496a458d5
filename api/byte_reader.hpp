#pragma once
// Bounds-checked reads of fixed-size integers from an upload: every read past the end gives
// nothing instead of touching memory beyond it. Header readers are parsers of outside input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace api {

class ByteReader {
public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t size() const { return bytes_.size(); }
    bool has(std::size_t at, std::size_t count) const {
        return at <= bytes_.size() && count <= bytes_.size() - at;
    }
    std::optional<std::uint8_t> u8(std::size_t at) const {
        if (!has(at, 1)) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[at]);
    }
    std::optional<std::uint16_t> u16(std::size_t at, bool big_endian) const {
        const auto value = read(at, 2, big_endian);
        if (!value) return std::nullopt;
        return static_cast<std::uint16_t>(*value);
    }
    std::optional<std::uint32_t> u32(std::size_t at, bool big_endian) const {
        return read(at, 4, big_endian);
    }
    std::optional<std::uint16_t> be16(std::size_t at) const { return u16(at, true); }
    std::optional<std::uint32_t> be32(std::size_t at) const { return u32(at, true); }
    std::optional<std::uint16_t> le16(std::size_t at) const { return u16(at, false); }
    std::optional<std::uint32_t> le32(std::size_t at) const { return u32(at, false); }
    // The bytes from `at` on begin with `text`.
    bool matches(std::size_t at, std::string_view text) const {
        return has(at, text.size()) && bytes_.substr(at, text.size()) == text;
    }

private:
    std::optional<std::uint32_t> read(std::size_t at, std::size_t count, bool big_endian) const {
        if (!has(at, count)) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t index = big_endian ? i : count - 1 - i;
            value = (value << 8) | static_cast<std::uint8_t>(bytes_[at + index]);
        }
        return value;
    }

    std::string_view bytes_;
};

}  // namespace api
