#pragma once
// Pictures that are cheap to send and dear to decode, made byte by byte: a progressive JPEG
// whose refinement scans are nothing but end-of-band runs, so that every scan of a few dozen
// bytes makes the decoder walk every coefficient of the picture again, and a TIFF of one-row
// strips that all share the same few bytes. Both are real, decodable pictures.

#include <cstdint>
#include <string>

#include "support/picture_fixtures.hpp"

namespace testing_support::pictures {

// Entropy-coded bits, most significant first, with a 0x00 stuffed after every 0xFF byte and
// the last byte padded with ones, as a JPEG scan is written.
class ScanBits {
public:
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current_ = static_cast<std::uint8_t>(current_ << 1 | ((bits >> i) & 1u));
            if (++used_ == 8) flush_byte();
        }
    }
    std::string finish() {
        while (used_ != 0) put(1, 1);
        return std::move(out_);
    }

private:
    void flush_byte() {
        out_ += static_cast<char>(current_);
        if (current_ == 0xFF) out_ += '\0';
        current_ = 0;
        used_ = 0;
    }

    std::string out_;
    std::uint8_t current_ = 0;
    int used_ = 0;
};

// A grey progressive JPEG of `width` x `height` with `scans` AC refinement scans over the whole
// band (coefficients 1 to 63), each coded as end-of-band runs of up to 32,767 blocks: about 15
// bits for every 32,767 blocks a scan, while libjpeg refines 63 coefficients of every block.
inline std::string refinement_scan_jpeg(std::uint32_t width, std::uint32_t height, int scans) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xDB";  // one quantisation table of ones
    put_be(out, 67, 2);
    out += '\0';
    out += std::string(64, '\x01');
    out += "\xFF\xC2";  // progressive frame, one component, no subsampling
    put_be(out, 11, 2);
    out += '\x08';
    put_be(out, height, 2);
    put_be(out, width, 2);
    out += std::string("\x01\x01\x11\x00", 4);
    // An AC table whose sixteen 4-bit codes are the end-of-band runs EOB0 to EOB14.
    out += "\xFF\xC4";
    put_be(out, 2 + 1 + 16 + 15, 2);
    out += '\x10';
    std::string counts(16, '\0');
    counts[3] = 15;
    out += counts;
    for (int r = 0; r < 15; ++r) out += static_cast<char>(r << 4);

    const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
    ScanBits bits;
    for (std::uint64_t left = blocks; left != 0;) {
        const std::uint64_t run = left < 32767 ? left : 32767;
        int r = 0;
        while ((run >> (r + 1)) != 0) ++r;
        bits.put(static_cast<std::uint32_t>(r), 4);  // EOBr: 2^r blocks plus r more bits
        bits.put(static_cast<std::uint32_t>(run - (std::uint64_t{1} << r)), r);
        left -= run;
    }
    const std::string scan_data = bits.finish();
    for (int i = 0; i < scans; ++i) {
        out += "\xFF\xDA";
        put_be(out, 8, 2);
        out += std::string("\x01\x01\x00\x01\x3F\x10", 6);  // component 1, table 0, Ss 1, Se 63, Ah 1 Al 0
        out += scan_data;
    }
    return out + "\xFF\xD9";
}

// A little-endian 8-bit grey TIFF of `width` (at most 247) x `strips` (more than four) pixels
// in one-row strips, every strip pointing at the same row of bytes: 2 bytes of the file a strip.
inline std::string many_strip_tiff(std::uint32_t width, std::uint32_t strips) {
    std::string out("II*\0", 4);
    const std::uint32_t row_at = 8;
    const std::uint32_t directory_at = row_at + width;
    const std::uint32_t entries = 9;
    const std::uint32_t offsets_at = directory_at + 2 + 12 * entries + 4;
    const std::uint32_t counts_at = offsets_at + strips;
    put_le(out, directory_at, 4);
    out += std::string(width, '\x80');
    put_le(out, entries, 2);
    auto field = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                     std::uint32_t value) {
        put_le(out, tag, 2);
        put_le(out, type, 2);
        put_le(out, count, 4);
        put_le(out, value, 4);
    };
    field(256, 4, 1, width);                                 // ImageWidth
    field(257, 4, 1, strips);                                // ImageLength
    field(258, 3, 1, 8);                                     // BitsPerSample
    field(259, 3, 1, 1);                                     // no compression
    field(262, 3, 1, 1);                                     // black is zero
    field(273, 1, strips, offsets_at);                       // StripOffsets, BYTE
    field(277, 3, 1, 1);                                     // SamplesPerPixel
    field(278, 4, 1, 1);                                     // RowsPerStrip
    field(279, 1, strips, counts_at);                        // StripByteCounts, BYTE
    put_le(out, 0, 4);
    out += std::string(strips, static_cast<char>(row_at));
    out += std::string(strips, static_cast<char>(width));
    return out;
}

}  // namespace testing_support::pictures
