// The first directory (IFD) of a classic TIFF in either byte order: the picture's size and
// samples as OpenCV turns them into a matrix, the strip or tile buffers OpenCV and libtiff
// allocate while decoding, and the compression, which must be one a camera or scanner writes.

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/byte_reader.hpp"
#include "api/picture_header.hpp"

namespace api {
namespace {

enum Tag : std::uint16_t {
    image_width = 256,
    image_length = 257,
    bits_per_sample = 258,
    compression = 259,
    photometric = 262,
    orientation = 274,
    samples_per_pixel = 277,
    rows_per_strip = 278,
    planar_configuration = 284,
    tile_width = 322,
    tile_length = 323,
};

// libtiff and OpenCV set up every strip or tile anew (OpenCV's reader of 8-bit pictures runs
// libtiff's whole RGBA reader for each): about 1.5 to 1.8 us a strip, whatever its size. The
// samples themselves are unpacked, converted and copied a few times over.
constexpr std::uint64_t work_per_strip = 2000;
constexpr std::uint64_t work_per_sample = 2;
// A JPEG-compressed strip or tile is decoded by libjpeg, which may find several scans in it:
// each walks the strip's samples, arithmetic-coded at worst, and the inverse DCT follows.
constexpr std::uint64_t jpeg_work_per_sample_and_scan = 3;

// None, CCITT (RLE, G3, G4), LZW, JPEG, Deflate (both codes) and PackBits. Old-style JPEG,
// JBIG, LERC, LZMA, Zstandard, WebP, SGI Log and the rest are codecs no vision client needs.
bool is_accepted_compression(std::uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 7:
        case 8:
        case 32773:
        case 32946:
            return true;
        default:
            return false;
    }
}

class Directory {
public:
    Directory(const ByteReader& in, bool big_endian, std::size_t at, std::uint16_t entries)
        : in_(in), big_endian_(big_endian), at_(at), entries_(entries) {}

    // The first value of a tag stored as BYTE, SHORT or LONG; nothing when absent. A tag in
    // another type, or whose value lies outside the upload, makes the directory unreadable.
    std::optional<std::uint32_t> first(Tag tag, bool& unreadable) const {
        for (std::size_t i = 0; i < entries_; ++i) {
            const std::size_t entry = at_ + 2 + 12 * i;
            if (in_.u16(entry, big_endian_) != std::uint16_t{tag}) continue;
            const auto type = in_.u16(entry + 2, big_endian_);
            const auto count = in_.u32(entry + 4, big_endian_);
            std::size_t size = 0;
            if (type == 1u) size = 1;
            if (type == 3u) size = 2;
            if (type == 4u) size = 4;
            if (size == 0 || !count || *count == 0) break;
            std::size_t where = entry + 8;
            if (size * *count > 4) {
                const auto offset = in_.u32(entry + 8, big_endian_);
                if (!offset) break;
                where = *offset;
            }
            std::optional<std::uint32_t> value;
            if (size == 1) value = in_.u8(where);
            if (size == 2) value = in_.u16(where, big_endian_);
            if (size == 4) value = in_.u32(where, big_endian_);
            if (!value) break;
            return value;
        }
        for (std::size_t i = 0; i < entries_; ++i) {
            if (in_.u16(at_ + 2 + 12 * i, big_endian_) == std::uint16_t{tag}) unreadable = true;
        }
        return std::nullopt;
    }

private:
    const ByteReader& in_;
    bool big_endian_;
    std::size_t at_;
    std::size_t entries_;
};

struct Samples {
    std::uint64_t channels;
    std::uint64_t bytes;
};

// The matrix type OpenCV gives a TIFF with IMREAD_UNCHANGED; nothing when it refuses it.
std::optional<Samples> matrix_samples(std::uint32_t bits, std::uint32_t samples,
                                      std::uint32_t photometric) {
    const bool grey = photometric == 0 || photometric == 1;
    if (bits > 8 && (photometric > 2 || (samples != 1 && samples != 3 && samples != 4))) bits = 8;
    if (samples < 1 || samples > 4) return std::nullopt;
    // A colour picture of fewer samples than colours is still given three (four) channels:
    // OpenCV sizes the matrix for colour, as libtiff hands it out.
    const std::uint64_t colour = samples == 1 ? 3 : samples == 2 ? 4 : samples;
    const std::uint64_t channels = grey ? 1 : colour;
    switch (bits) {
        case 1:
            return Samples{channels, 1};
        case 8:
            return Samples{photometric == 3 ? 3u : channels, 1};
        case 10:
        case 12:
        case 14:
        case 16:
            return Samples{channels, 2};
        case 32:
            return Samples{samples, 4};
        case 64:
            return Samples{samples, 8};
        default:
            return std::nullopt;
    }
}

}  // namespace

PictureHeader read_tiff_header(std::string_view bytes) {
    const ByteReader in(bytes);
    const bool big_endian = in.matches(0, "MM");
    const auto first_directory = in.u32(4, big_endian);
    if (!first_directory) return PictureHeader::unreadable();
    const auto entries = in.u16(*first_directory, big_endian);
    if (!entries || *entries == 0 || !in.has(*first_directory + 2, 12 * std::size_t{*entries})) {
        return PictureHeader::unreadable();
    }
    const Directory directory(in, big_endian, *first_directory, *entries);
    bool unreadable = false;
    auto get = [&](Tag tag, std::uint32_t absent) {
        return directory.first(tag, unreadable).value_or(absent);
    };
    const std::uint32_t width = get(image_width, 0);
    const std::uint32_t height = get(image_length, 0);
    const std::uint32_t photometric_value = get(photometric, 0xFFFFFFFF);
    const std::uint32_t bits = get(bits_per_sample, 1);
    const std::uint32_t samples = get(samples_per_pixel, 1);
    const std::uint32_t codec = get(compression, 1);
    const std::uint32_t turn = get(orientation, 1);
    const std::uint32_t strip_rows = get(rows_per_strip, 0xFFFFFFFF);
    const std::uint32_t tile_across = get(tile_width, 0);
    const std::uint32_t tile_down = get(tile_length, 0);
    const std::uint32_t planar = get(planar_configuration, 1);
    if (unreadable || width == 0 || height == 0 || photometric_value == 0xFFFFFFFF) {
        return PictureHeader::unreadable();
    }
    // SGI LogL and LogLuv need the SGI Log codec, which is not accepted either.
    if (!is_accepted_compression(codec) || photometric_value == 32844 ||
        photometric_value == 32845) {
        return PictureHeader::excluded();
    }
    const auto matrix = matrix_samples(bits, samples, photometric_value);
    if (!matrix) return PictureHeader::unreadable();

    PictureLayout layout{width, height, matrix->channels, matrix->bytes, 0};
    // OpenCV decodes a strip or a tile at a time into a buffer of its own: 4 bytes a pixel for
    // 8-bit pictures (libtiff's RGBA reader, which also reads the strip into a buffer of its
    // own), the samples as stored otherwise, plus a second buffer to widen 10 to 14 bits.
    const bool tiled = tile_across != 0 || tile_down != 0;
    std::uint64_t across = tiled ? tile_across : width;
    std::uint64_t down = tiled ? tile_down : strip_rows;
    if (across == 0) across = width;
    if (down == 0 || (!tiled && down == 0xFFFFFFFF)) down = height;
    const std::uint64_t pixels = saturating_product(across, down);
    std::uint64_t codec_bytes = 0;
    if (matrix->bytes == 1) {
        const std::uint64_t stored_row =
            (saturating_product(across, std::uint64_t{samples} * bits) + 7) / 8;
        codec_bytes =
            saturating_sum(saturating_product(pixels, 4), saturating_product(stored_row, down));
    } else {
        const std::uint64_t stored =
            saturating_product(pixels, std::uint64_t{samples} * ((bits + 7) / 8));
        codec_bytes = stored;
        if (bits < 16 && matrix->bytes == 2) {
            codec_bytes =
                saturating_sum(codec_bytes, saturating_product(pixels, std::uint64_t{samples} * 2));
        }
    }
    // A JPEG-compressed strip may be progressive: its coefficients, 2 bytes a sample.
    if (codec == 7) {
        codec_bytes =
            saturating_sum(codec_bytes, saturating_product(pixels, std::uint64_t{samples} * 2));
    }
    // Orientations 5 to 8 swap rows and columns: OpenCV transposes into a second matrix.
    if (turn >= 5 && turn <= 8 && width != height) {
        codec_bytes = saturating_sum(codec_bytes, layout.matrix_bytes());
    }
    layout.codec_bytes = codec_bytes;

    const std::uint64_t planes = planar == 2 ? samples : 1;
    const std::uint64_t pieces = saturating_product(
        saturating_product((std::uint64_t{width} + across - 1) / across,
                           (std::uint64_t{height} + down - 1) / down),
        planes);
    std::uint64_t work = saturating_sum(saturating_product(pieces, work_per_strip),
                                        saturating_product(layout.samples(), work_per_sample));
    if (codec == 7) {
        // libjpeg walks a strip's samples once for each of its scans. Every scan begins with an
        // SOS marker somewhere in the file, so there are no more scans than those markers.
        std::uint64_t scans = 0;
        for (std::size_t at = bytes.find("\xFF\xDA"); at != std::string_view::npos;
             at = bytes.find("\xFF\xDA", at + 2)) {
            ++scans;
        }
        const std::uint64_t strip_samples = saturating_product(pixels, samples);
        work = saturating_sum(work, saturating_product(saturating_product(strip_samples, scans),
                                                       jpeg_work_per_sample_and_scan));
    }
    layout.codec_work = work;
    return PictureHeader::read(layout);
}

}  // namespace api
