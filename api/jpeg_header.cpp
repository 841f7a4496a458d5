// The JPEG header and every scan after it, walked as libjpeg reads them: the frame (SOFn) gives
// the size and the components; the frame type and the first scan tell whether libjpeg must hold
// every coefficient of the picture in memory (progressive pictures, and sequential ones whose
// first scan leaves out a component); and each scan's components and band tell how much of the
// picture libjpeg walks again for it, which in a progressive picture a scan of a few bytes can
// make it do.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "api/byte_reader.hpp"
#include "api/picture_header.hpp"

namespace api {
namespace {

struct Component {
    std::uint8_t id = 0;
    std::uint64_t h = 1;  // sampling factors, 1 to 4
    std::uint64_t v = 1;
    std::uint64_t blocks = 0;  // of its coefficient array, rounded up to its sampling factors
};

struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool progressive = false;
    bool arithmetic = false;
    std::uint64_t count = 0;
    Component components[4];

    std::uint64_t blocks() const {
        std::uint64_t total = 0;
        for (std::uint64_t i = 0; i < count; ++i) total += components[i].blocks;
        return total;
    }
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

void count_blocks(Frame& frame) {
    std::uint64_t h_max = 1;
    std::uint64_t v_max = 1;
    for (std::uint64_t i = 0; i < frame.count; ++i) {
        h_max = std::max(h_max, frame.components[i].h);
        v_max = std::max(v_max, frame.components[i].v);
    }
    for (std::uint64_t i = 0; i < frame.count; ++i) {
        Component& c = frame.components[i];
        const std::uint64_t across = round_up(blocks((frame.width * c.h + h_max - 1) / h_max), c.h);
        const std::uint64_t down = round_up(blocks((frame.height * c.v + v_max - 1) / v_max), c.v);
        c.blocks = across * down;
    }
}

// libjpeg's work for one block of a scan: a few steps whatever the scan holds, and one for each
// coefficient of the scan's band (a refinement scan looks at every coefficient of its band, even
// inside an end-of-band run); arithmetic decoding takes about twice Huffman's.
constexpr std::uint64_t work_per_scan_block = 8;
constexpr std::uint64_t arithmetic_weight = 2;
// And once for the whole picture: the inverse DCT, a step for each coefficient.
constexpr std::uint64_t output_work_per_block = 64;

// The scan whose header (after the SOS marker, from its length on) is at `at`: its work, or
// nothing when libjpeg would refuse the header.
std::optional<std::uint64_t> scan_work(const ByteReader& in, std::size_t at, const Frame& frame) {
    const auto in_scan = in.u8(at + 2);
    if (!in_scan || *in_scan == 0 || *in_scan > 4) return std::nullopt;
    const std::size_t band_at = at + 3 + 2 * std::size_t{*in_scan};
    const auto first = in.u8(band_at);
    const auto last = in.u8(band_at + 1);
    if (!first || !last) return std::nullopt;
    std::uint64_t band = 64;  // a sequential scan decodes whole blocks
    if (frame.progressive) {
        if (*first > *last || *last > 63) return std::nullopt;
        band = std::uint64_t{*last} - *first + 1;
    }
    std::uint64_t scanned = 0;
    for (std::size_t i = 0; i < *in_scan; ++i) {
        const std::uint8_t id = *in.u8(at + 3 + 2 * i);
        const Component* component = std::find_if(
            frame.components, frame.components + frame.count,
            [id](const Component& c) { return c.id == id; });
        if (component == frame.components + frame.count) return std::nullopt;
        scanned += component->blocks;
    }
    return scanned * (band + work_per_scan_block) * (frame.arithmetic ? arithmetic_weight : 1);
}

// Where the next marker after entropy-coded data from `at` is, as libjpeg finds it: the first
// 0xFF followed (after any fill bytes) by neither a stuffed zero nor a restart marker, whatever
// other bytes come before it. Returns the position of the marker's code, or nothing at the end.
std::optional<std::size_t> next_marker_after_data(std::string_view bytes, std::size_t at) {
    for (;;) {
        at = bytes.find('\xFF', at);
        if (at == std::string_view::npos) return std::nullopt;
        while (at + 1 < bytes.size() && bytes[at + 1] == '\xFF') ++at;
        if (at + 1 >= bytes.size()) return std::nullopt;
        const auto code = static_cast<std::uint8_t>(bytes[at + 1]);
        if (code != 0x00 && !(code >= 0xD0 && code <= 0xD7)) return at + 1;
        at += 2;
    }
}

// Every scan from the first one's header at `at` to the end of the picture, and their work;
// nothing when libjpeg would refuse a scan header on the way.
std::optional<std::uint64_t> scans_work(std::string_view bytes, std::size_t at,
                                        const Frame& frame) {
    const ByteReader in(bytes);
    std::uint64_t total = 0;
    for (;;) {  // at: the length of a segment whose marker was SOS
        const auto length = in.be16(at);
        if (!length || *length < 2 || !in.has(at, *length)) return total;
        const auto work = scan_work(in, at, frame);
        if (!work) return std::nullopt;
        total = saturating_sum(total, *work);
        std::size_t from = at + *length;
        // Past the scan's data, the segments between scans; any other bytes libjpeg skips.
        for (;;) {
            const auto marker_at = next_marker_after_data(bytes, from);
            if (!marker_at) return total;
            const auto marker = static_cast<std::uint8_t>(bytes[*marker_at]);
            if (marker == 0xD9 || is_frame_marker(marker)) return total;  // EOI, or libjpeg stops
            if (marker == 0xDA) {
                at = *marker_at + 1;
                break;
            }
            from = *marker_at + 1;
            if (is_standalone_marker(marker)) continue;
            const auto segment = in.be16(from);
            if (!segment || *segment < 2 || !in.has(from, *segment)) return total;
            from += *segment;
        }
    }
}

}  // namespace

PictureHeader read_jpeg_header(std::string_view bytes) {
    const ByteReader in(bytes);
    Frame frame;
    bool have_frame = false;
    std::optional<std::size_t> first_scan;
    std::size_t at = 2;  // after SOI
    // Up to the first scan, segments must follow one another: a header with anything else
    // between them is one this reader does not follow, and is not decoded.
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
            frame.arithmetic = *marker >= 0xC9;
            for (std::size_t i = 0; i < *count; ++i) {
                Component& c = frame.components[i];
                c.id = *in.u8(at + 8 + 3 * i);
                const std::uint8_t sampling = *in.u8(at + 9 + 3 * i);
                c.h = sampling >> 4;
                c.v = sampling & 0x0F;
                if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return PictureHeader::unreadable();
            }
            count_blocks(frame);
            have_frame = true;
        } else if (*marker == 0xDA) {  // SOS: the first scan
            if (have_frame) first_scan = at;
            break;
        }
        at += *length;
    }
    if (!have_frame) return PictureHeader::unreadable();

    PictureLayout layout{frame.width, frame.height, frame.count == 1 ? 1u : 3u, 1, 0};
    // Without a first scan to look at, assume the costlier kind.
    bool whole_picture = true;
    std::uint64_t work = 0;
    if (first_scan) {
        const auto in_scan = in.u8(*first_scan + 2);
        if (in_scan) whole_picture = frame.progressive || *in_scan < frame.count;
        const auto scans = scans_work(bytes, *first_scan, frame);
        if (!scans) return PictureHeader::unreadable();
        work = *scans;
    }
    // libjpeg's whole-picture coefficient arrays: 64 coefficients of 2 bytes a block.
    if (whole_picture) layout.codec_bytes = frame.blocks() * 128;
    layout.codec_work = saturating_sum(work, frame.blocks() * output_work_per_block);
    return PictureHeader::read(layout);
}

}  // namespace api
