// The JPEG header up to the first scan: the frame (SOFn) gives the size and the components; the
// frame type and the first scan tell whether libjpeg must hold every coefficient of the picture
// in memory (progressive pictures, and sequential ones whose first scan leaves out a component).

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "api/byte_reader.hpp"
#include "api/picture_header.hpp"

namespace api {
namespace {

struct Component {
    std::uint64_t h = 1;  // sampling factors, 1 to 4
    std::uint64_t v = 1;
};

struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool progressive = false;
    std::uint64_t count = 0;
    Component components[4];
};

bool is_frame_marker(std::uint8_t marker) {
    // SOF0-SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_standalone_marker(std::uint8_t marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);  // TEM, RSTn, SOI
}

std::uint64_t blocks(std::uint64_t samples) { return (samples + 7) / 8; }
std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
    return (value + step - 1) / step * step;
}

// libjpeg's whole-picture coefficient arrays: 64 coefficients of 2 bytes a block, each
// component's blocks rounded up to its sampling factors.
std::uint64_t coefficient_bytes(const Frame& frame) {
    std::uint64_t h_max = 1;
    std::uint64_t v_max = 1;
    for (std::uint64_t i = 0; i < frame.count; ++i) {
        h_max = std::max(h_max, frame.components[i].h);
        v_max = std::max(v_max, frame.components[i].v);
    }
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < frame.count; ++i) {
        const Component& c = frame.components[i];
        const std::uint64_t across = round_up(blocks((frame.width * c.h + h_max - 1) / h_max), c.h);
        const std::uint64_t down = round_up(blocks((frame.height * c.v + v_max - 1) / v_max), c.v);
        total += across * down * 128;
    }
    return total;
}

}  // namespace

PictureHeader read_jpeg_header(std::string_view bytes) {
    const ByteReader in(bytes);
    Frame frame;
    bool have_frame = false;
    // Without a first scan to look at, assume the costlier kind.
    bool whole_picture = true;
    std::size_t at = 2;  // after SOI
    for (;;) {
        if (in.u8(at) != 0xFFu) break;
        while (in.u8(at + 1) == 0xFFu) ++at;  // fill bytes
        const auto marker = in.u8(at + 1);
        if (!marker) break;
        at += 2;
        if (is_standalone_marker(*marker)) continue;
        if (*marker == 0xD9) break;  // EOI
        const auto length = in.be16(at);
        if (!length || *length < 2 || !in.has(at, *length)) break;
        if (is_frame_marker(*marker)) {
            if (have_frame) return PictureHeader::unreadable();  // libjpeg refuses a second one
            const auto height = in.be16(at + 3);
            const auto width = in.be16(at + 5);
            const auto count = in.u8(at + 7);
            if (!height || !width || !count || *height == 0 || *width == 0 || *count == 0 ||
                *count > 4 || *length < 8 + 3 * std::size_t{*count}) {
                return PictureHeader::unreadable();
            }
            frame.width = *width;
            frame.height = *height;
            frame.count = *count;
            frame.progressive = (*marker & 0x03) == 0x02;  // SOF2, SOF6, SOF10, SOF14
            for (std::size_t i = 0; i < *count; ++i) {
                const std::uint8_t sampling = *in.u8(at + 9 + 3 * i);
                Component& c = frame.components[i];
                c.h = sampling >> 4;
                c.v = sampling & 0x0F;
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return PictureHeader::unreadable();
            }
            have_frame = true;
        } else if (*marker == 0xDA) {  // SOS: the first scan, where libjpeg stops reading
            const auto in_scan = in.u8(at + 2);
            if (have_frame && in_scan) {
                whole_picture = frame.progressive || *in_scan < frame.count;
            }
            break;
        }
        at += *length;
    }
    if (!have_frame) return PictureHeader::unreadable();

    PictureLayout layout{frame.width, frame.height, frame.count == 1 ? 1u : 3u, 1, 0};
    if (whole_picture) layout.codec_bytes = coefficient_bytes(frame);
    return PictureHeader::read(layout);
}

}  // namespace api
