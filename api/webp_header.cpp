// The WebP header: the size and alpha flag of a simple lossy (VP8), lossless (VP8L) or extended
// (VP8X) file, and which kind of image data follows, for libwebp's lossless decoder keeps the
// whole picture as 32-bit pixels beside the matrix it fills.

#include <cstdint>
#include <string_view>

#include "api/byte_reader.hpp"
#include "api/picture_header.hpp"

namespace api {
namespace {

constexpr std::size_t first_chunk = 12;  // after "RIFF", the size and "WEBP"

struct Image {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool alpha = false;    // the matrix gets four channels
    bool lossless = true;  // until a lossy image chunk is found
    bool alpha_plane = false;
};

// The codec's own buffers. Lossless: the picture as 32-bit pixels, its cache rows, and the
// transform and entropy images (each at most a quarter of that). Lossy: a few macroblock rows
// of cache, and for alpha the plane plus, when the plane is itself lossless, its pixels.
std::uint64_t codec_bytes(const Image& image) {
    const std::uint64_t pixels = image.width * image.height;
    if (image.lossless) return pixels * 6 + image.width * 17 * 4;
    return image.width * 128 + (image.alpha_plane ? pixels * 5 : 0);
}

// Whichever the kind, libwebp reconstructs every pixel (prediction and loop filter, or the
// inverse transforms) before it is converted to the matrix: a few steps a sample.
constexpr std::uint64_t work_per_sample = 4;

PictureHeader layout_of(const Image& image) {
    if (image.width == 0 || image.height == 0) return PictureHeader::unreadable();
    PictureLayout layout{image.width, image.height, image.alpha ? 4u : 3u, 1, codec_bytes(image)};
    layout.codec_work = saturating_product(layout.samples(), work_per_sample);
    return PictureHeader::read(layout);
}

// A lossy frame header: a key frame's tag, the start code, then 14-bit width and height.
bool read_vp8(const ByteReader& in, std::size_t at, Image& image) {
    const auto tag = in.u8(at);
    if (!tag || (*tag & 1) != 0 || !in.matches(at + 3, "\x9d\x01\x2a")) return false;
    const auto width = in.le16(at + 6);
    const auto height = in.le16(at + 8);
    if (!width || !height) return false;
    image.width = *width & 0x3FFFu;
    image.height = *height & 0x3FFFu;
    image.lossless = false;
    return true;
}

// A lossless header: the signature byte, then 14 bits of width - 1, 14 of height - 1, the
// alpha hint and a 3-bit version that must be 0.
bool read_vp8l(const ByteReader& in, std::size_t at, Image& image) {
    const auto bits = in.le32(at + 1);
    if (in.u8(at) != 0x2Fu || !bits || (*bits >> 29) != 0) return false;
    image.width = (*bits & 0x3FFFu) + 1;
    image.height = ((*bits >> 14) & 0x3FFFu) + 1;
    image.alpha = ((*bits >> 28) & 1u) != 0;
    image.lossless = true;
    return true;
}

// The extended header gives the canvas and the alpha flag; the chunks after it tell whether
// the image is lossy (and carries an alpha plane) or lossless. When they cannot be followed to
// the image, lossless is assumed, the costlier kind.
bool read_vp8x(const ByteReader& in, std::size_t at, Image& image) {
    const auto flags = in.u8(at);
    const auto width = in.le32(at + 4);   // 24 bits, read as 32 and masked
    const auto height = in.le32(at + 6);  // the byte before it belongs to the width
    if (!flags || !width || !height) return false;
    image.width = (*width & 0xFFFFFFu) + 1;
    image.height = (*height >> 8) + 1;
    image.alpha = (*flags & 0x10u) != 0;
    std::size_t chunk = first_chunk + 8 + 10;
    for (;;) {
        const auto size = in.le32(chunk + 4);
        if (!size || !in.has(chunk, 8)) break;
        if (in.matches(chunk, "ALPH")) image.alpha_plane = true;
        if (in.matches(chunk, "VP8 ")) {
            image.lossless = false;
            break;
        }
        if (in.matches(chunk, "VP8L")) break;
        const std::size_t padded = std::size_t{*size} + (*size & 1u);
        if (!in.has(chunk + 8, padded)) break;
        chunk += 8 + padded;
    }
    return true;
}

}  // namespace

PictureHeader read_webp_header(std::string_view bytes) {
    const ByteReader in(bytes);
    const std::size_t payload = first_chunk + 8;
    Image image;
    bool ok = false;
    if (in.matches(first_chunk, "VP8 ")) ok = read_vp8(in, payload, image);
    if (in.matches(first_chunk, "VP8L")) ok = read_vp8l(in, payload, image);
    if (in.matches(first_chunk, "VP8X")) ok = read_vp8x(in, payload, image);
    return ok ? layout_of(image) : PictureHeader::unreadable();
}

}  // namespace api
