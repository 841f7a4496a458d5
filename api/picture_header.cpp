// The dispatch to each format's header reader, and the two simplest readers: PNG and BMP, whose
// codecs decode straight into the matrix with row buffers alone.

#include "api/picture_header.hpp"

#include <algorithm>
#include <limits>

#include "api/byte_reader.hpp"

namespace api {

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t PictureLayout::samples() const {
    return saturating_product(saturating_product(width, height), channels);
}

std::uint64_t PictureLayout::matrix_bytes() const {
    return saturating_product(samples(), bytes_per_sample);
}

std::uint64_t PictureLayout::decode_work() const { return saturating_sum(samples(), codec_work); }

std::uint64_t decode_work_bound(const PictureLayout& layout) {
    return std::max(min_decode_work_bound,
                    saturating_product(layout.samples(), max_decode_work_per_sample));
}

std::uint64_t PictureLayout::decode_bytes() const {
    return saturating_sum(matrix_bytes(), codec_bytes);
}

PictureHeader read_picture_header(PictureFormat format, std::string_view bytes) {
    switch (format) {
        case PictureFormat::png:
            return read_png_header(bytes);
        case PictureFormat::jpeg:
            return read_jpeg_header(bytes);
        case PictureFormat::bmp:
            return read_bmp_header(bytes);
        case PictureFormat::tiff:
            return read_tiff_header(bytes);
        case PictureFormat::webp:
            return read_webp_header(bytes);
        case PictureFormat::netpbm:
            return read_netpbm_header(bytes);
        case PictureFormat::pam:
            return read_pam_header(bytes);
        case PictureFormat::none:
            break;
    }
    return PictureHeader::unreadable();
}

namespace {

// Whether a tRNS chunk comes before the image data: OpenCV then gives RGB and palette pictures
// an alpha channel. When the chunks cannot be followed to IDAT, assume it does.
bool png_has_transparency(const ByteReader& in) {
    std::size_t at = 33;  // signature (8) + IHDR chunk (4 + 4 + 13 + 4)
    for (;;) {
        const auto length = in.be32(at);
        if (!length || !in.has(at + 4, 4)) return true;
        if (in.matches(at + 4, "tRNS")) return true;
        if (in.matches(at + 4, "IDAT") || in.matches(at + 4, "IEND")) return false;
        if (!in.has(at + 12, *length)) return true;
        at += 12 + std::size_t{*length};
    }
}

}  // namespace

PictureHeader read_png_header(std::string_view bytes) {
    const ByteReader in(bytes);
    const auto width = in.be32(16);
    const auto height = in.be32(20);
    const auto depth = in.u8(24);
    const auto color_type = in.u8(25);
    if (in.be32(8) != 13u || !in.matches(12, "IHDR") || !width || !height || !depth ||
        !color_type || *width == 0 || *height == 0) {
        return PictureHeader::unreadable();
    }
    std::uint64_t channels = 0;
    switch (*color_type) {
        case 0:  // grey, whatever its transparency
            channels = 1;
            break;
        case 2:  // RGB
        case 3:  // palette, expanded to BGR
            channels = png_has_transparency(in) ? 4 : 3;
            break;
        case 4:  // grey and alpha, expanded to BGRA
        case 6:  // RGBA
            channels = 4;
            break;
        default:
            return PictureHeader::unreadable();
    }
    if (*depth != 1 && *depth != 2 && *depth != 4 && *depth != 8 && *depth != 16) {
        return PictureHeader::unreadable();
    }
    // Depths below 8 are unpacked to one byte a sample; 16 stays 16.
    PictureLayout layout{*width, *height, channels, *depth == 16 ? 2u : 1u, 0};
    // zlib inflates every row and libpng unfilters it, whatever the rows compressed to; an
    // interlaced picture comes in seven passes that libpng puts together row by row.
    const bool interlaced = in.u8(28) != std::uint8_t{0};
    layout.codec_work = saturating_product(layout.matrix_bytes(), interlaced ? 3 : 2);
    return PictureHeader::read(layout);
}

PictureHeader read_bmp_header(std::string_view bytes) {
    const ByteReader in(bytes);
    const auto header_size = in.le32(14);
    if (!header_size) return PictureHeader::unreadable();
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t bits = 0;
    std::uint32_t compression = 0;  // uncompressed
    if (*header_size >= 36) {
        const auto w = in.le32(18);
        const auto h = in.le32(22);
        const auto b = in.le16(28);
        const auto c = in.le32(30);
        if (!w || !h || !b || !c) return PictureHeader::unreadable();
        width = static_cast<std::int32_t>(*w);
        height = static_cast<std::int32_t>(*h);
        bits = *b;
        compression = *c;
    } else if (*header_size == 12) {
        const auto w = in.le16(18);
        const auto h = in.le16(20);
        const auto b = in.le16(24);
        if (!w || !h || !b) return PictureHeader::unreadable();
        width = *w;
        height = *h;
        bits = *b;
    } else {
        return PictureHeader::unreadable();
    }
    // The combinations OpenCV decodes: RGB at 1, 4, 8, 16, 24, 32 bits, bit fields at 16 and 32,
    // RLE4 and RLE8. A negative height is a top-down picture.
    const bool known =
        ((bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) &&
         compression == 0) ||
        ((bits == 16 || bits == 32) && compression == 3) || (bits == 4 && compression == 2) ||
        (bits == 8 && compression == 1);
    if (width <= 0 || height == 0 || !known) return PictureHeader::unreadable();
    const auto rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
    // Palette pictures become BGR (grey only when the palette is), 32-bit ones may keep alpha.
    return PictureHeader::read(
        {static_cast<std::uint64_t>(width), rows, bits == 32 ? 4u : 3u, 1, 0});
}

}  // namespace api
