#pragma once
// What decoding an upload will cost, read from its header before any decoder runs: the matrix
// OpenCV will allocate for it with IMREAD_UNCHANGED, the buffers its codec needs beside that
// matrix for the whole picture (or for a strip or tile of it), and the work its codec does.

#include <cstdint>
#include <string_view>

#include "api/picture_format.hpp"

namespace api {

struct PictureLayout {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;          // of the decoded matrix
    std::uint64_t bytes_per_sample = 0;  // of the decoded matrix: 1, 2, 4 or 8
    // The codec's own buffers that grow with the picture: libwebp's lossless pixel buffer,
    // libjpeg's coefficients of a multi-scan picture, OpenCV's and libtiff's strip or tile
    // buffers, a second matrix for a transposed orientation. Row buffers are left out.
    std::uint64_t codec_bytes = 0;
    // The codec's work beyond a step for each sample it writes, in work units (about a
    // nanosecond of one core each, see bench/decode_work.cpp), where it can exceed what the
    // picture's size tells: each scan of a JPEG walks the blocks of its components again, each
    // strip or tile of a TIFF is set up anew, an interlaced PNG is put together in seven passes.
    // Work that follows the bytes of the upload (inflating, entropy decoding) is left out: the
    // client paid for it by sending them.
    std::uint64_t codec_work = 0;

    // All saturate instead of wrapping around.
    std::uint64_t samples() const;
    std::uint64_t matrix_bytes() const;
    std::uint64_t decode_bytes() const;
    std::uint64_t decode_work() const;
};

// Time, too, can be claimed far beyond the bytes sent: each scan of a progressive JPEG, a few
// bytes of end-of-band runs, makes libjpeg walk every coefficient of the picture again. The
// work a decode will do is estimated from the header and its scans or strips, in work units
// of about a nanosecond of one core (PictureLayout::codec_work), and a picture estimated to
// take more than 16 units for each sample it decodes to (or 16 Mi units, about 16 ms, for the
// smallest pictures) is refused before its decoder runs. Everyday pictures take 1 to 4 units a
// sample; a progressive JPEG of libjpeg's usual scans 3 in colour, 6 in grey. The largest
// picture admitted may take 4 Gi units, a few seconds.
inline constexpr std::uint64_t max_decode_work_per_sample = 16;
inline constexpr std::uint64_t min_decode_work_bound = std::uint64_t{16} << 20;

// The most work a decode of this picture may take.
std::uint64_t decode_work_bound(const PictureLayout& layout);

// a * b, or the largest value when the product does not fit.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b);

enum class HeaderStatus {
    read,        // `layout` holds what the decode will cost
    unreadable,  // truncated or malformed: the decoder will decide (and most likely refuse)
    excluded,    // a variant kept away from the decoder (a TIFF codec outside the list)
};

struct PictureHeader {
    HeaderStatus status = HeaderStatus::unreadable;
    PictureLayout layout;

    static PictureHeader unreadable() { return {}; }
    static PictureHeader excluded() { return {HeaderStatus::excluded, {}}; }
    static PictureHeader read(PictureLayout layout) { return {HeaderStatus::read, layout}; }
};

PictureHeader read_picture_header(PictureFormat format, std::string_view bytes);

// One reader per format; each reads only within `bytes`.
PictureHeader read_png_header(std::string_view bytes);
PictureHeader read_jpeg_header(std::string_view bytes);
PictureHeader read_bmp_header(std::string_view bytes);
PictureHeader read_tiff_header(std::string_view bytes);
PictureHeader read_webp_header(std::string_view bytes);
PictureHeader read_netpbm_header(std::string_view bytes);
PictureHeader read_pam_header(std::string_view bytes);

}  // namespace api
