// Decode bombs for bench/decode_bombs.sh: small files that claim (or really unfold into) huge
// pictures, in the formats the service accepts, a Radiance header that used to leave a file in
// /tmp, and two large but ordinary pictures that must still decode.
//
//   decode_bombs make DIR
//       Writes every file into DIR and prints one "name bytes" line per file.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/work_fixtures.hpp"

namespace {

using testing_support::pictures::put_be;
using testing_support::pictures::put_le;

// A zlib stream of `rows` rows, each `row` (a filter byte or nothing, then the samples).
std::string deflated_rows(const std::string& row, std::uint64_t rows) {
    z_stream stream{};
    if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflateInit");
    std::string out;
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t i = 0; i < rows; ++i) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        stream.avail_in = static_cast<uInt>(row.size());
        const int flush = i + 1 == rows ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            status = deflate(&stream, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return out;
}

std::string png_chunk(std::string_view type, std::string_view data) {
    std::string chunk;
    put_be(chunk, data.size(), 4);
    std::string body = std::string(type) + std::string(data);
    chunk += body;
    put_be(chunk,
           crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())),
           4);
    return chunk;
}

// A real PNG of one flat colour: every row a filter byte of 0 and the samples.
std::string png(std::uint32_t width, std::uint32_t height, int channels) {
    std::string ihdr;
    put_be(ihdr, width, 4);
    put_be(ihdr, height, 4);
    ihdr += '\x08';
    ihdr += static_cast<char>(channels == 4 ? 6 : channels == 3 ? 2 : 0);
    ihdr += std::string(3, '\0');
    const std::string data = deflated_rows(
        std::string(1, '\0') + std::string(std::size_t{width} * channels, '\x40'), height);
    std::string out = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr);
    for (std::size_t at = 0; at < data.size(); at += 1 << 20) {
        out += png_chunk("IDAT", std::string_view(data).substr(at, 1 << 20));
    }
    return out + png_chunk("IEND", "");
}

// A little-endian TIFF of zero samples in deflated strips of `strip_rows` rows: every strip is
// the same, so all of them point at one copy of the compressed bytes.
std::string tiff_deflated(std::uint32_t width, std::uint32_t height, int bits,
                          std::uint32_t strip_rows) {
    const std::uint64_t row_bytes = (std::uint64_t{width} * bits + 7) / 8;
    const std::string strip = deflated_rows(std::string(row_bytes, '\0'), strip_rows);
    const std::uint32_t strips = (height + strip_rows - 1) / strip_rows;
    const std::uint32_t strip_at = 8;
    const std::uint32_t offsets_at = strip_at + static_cast<std::uint32_t>(strip.size());
    const std::uint32_t counts_at = offsets_at + 4 * strips;
    const std::uint32_t directory_at = counts_at + 4 * strips;
    struct Field {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        std::uint32_t value;
    };
    const Field fields[] = {
        {256, 4, 1, width},
        {257, 4, 1, height},
        {258, 3, 1, static_cast<std::uint32_t>(bits)},
        {259, 3, 1, 8},  // Deflate
        {262, 3, 1, bits == 1 ? 0u : 1u},
        {273, 4, strips, strips == 1 ? strip_at : offsets_at},
        {277, 3, 1, 1},
        {278, 4, 1, strip_rows},
        {279, 4, strips, strips == 1 ? static_cast<std::uint32_t>(strip.size()) : counts_at},
    };
    std::string out = "II*";
    out += '\0';
    put_le(out, directory_at, 4);
    out += strip;
    for (std::uint32_t i = 0; i < strips; ++i) put_le(out, strip_at, 4);
    for (std::uint32_t i = 0; i < strips; ++i) put_le(out, strip.size(), 4);
    put_le(out, std::size(fields), 2);
    for (const Field& field : fields) {
        put_le(out, field.tag, 2);
        put_le(out, field.type, 2);
        put_le(out, field.count, 4);
        put_le(out, field.value, field.type == 3 ? 2 : 4);
        if (field.type == 3) put_le(out, 0, 2);
    }
    put_le(out, 0, 4);
    return out;
}

// SOI, an all-ones quantisation table, a grey baseline frame of the size, one-code Huffman
// tables, the start of the scan, and no data at all.
std::string jpeg_header(std::uint32_t width, std::uint32_t height) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xDB";
    put_be(out, 67, 2);
    out += '\0';
    out += std::string(64, '\x01');
    out += "\xFF\xC0";
    put_be(out, 11, 2);
    out += '\x08';
    put_be(out, height, 2);
    put_be(out, width, 2);
    out += std::string("\x01\x01\x11\x00", 4);
    for (int table_class = 0; table_class < 2; ++table_class) {
        out += "\xFF\xC4";
        put_be(out, 2 + 1 + 16 + 1, 2);
        out += static_cast<char>(table_class << 4);
        out += '\x01';  // one code of length 1
        out += std::string(15, '\0');
        out += '\0';  // its symbol
    }
    out += "\xFF\xDA";
    put_be(out, 8, 2);
    out += std::string("\x01\x01\x00\x00\x3F\x00", 6);
    return out;
}

// A lossless WebP claiming the size with alpha: no transform, no colour cache, one group of
// five Huffman codes of a single symbol each, so that every pixel is decoded from no bits.
std::string webp_lossless_header(std::uint32_t width, std::uint32_t height) {
    std::string payload = "\x2F";
    put_le(payload, (width - 1) | ((height - 1) << 14) | (1u << 28), 4);
    payload += std::string("\x88\x88\x08", 3);  // bits 0 0 0, then 1 0 0 0 five times
    payload += std::string(6, '\0');
    std::string chunk = "VP8L";
    put_le(chunk, payload.size(), 4);
    chunk += payload;
    std::string out = "RIFF";
    put_le(out, 4 + chunk.size(), 4);
    return out + "WEBP" + chunk;
}

// A Radiance header claiming a width beyond OpenCV's limit: decoded through a temporary file,
// which OpenCV leaves behind when it refuses the size.
std::string radiance_beyond_limit() {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16 +X 2097152\n" + std::string(64, '\x02');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "make") {
        std::fprintf(stderr, "usage: decode_bombs make DIR\n");
        return 2;
    }
    const std::string dir = argv[2];
    const std::vector<std::pair<std::string, std::string>> files = {
        {"webp_lossless_16383_rgba.webp", webp_lossless_header(16383, 16383)},
        {"tiff_1bit_deflate_32768.tif", tiff_deflated(32768, 32768, 1, 1024)},
        {"jpeg_header_32768.jpg", jpeg_header(32768, 32768)},
        {"png_zlib_bomb_16384_rgba.png", png(16384, 16384, 4)},
        // An RLE8 bitmap whose data is a lone end-of-bitmap.
        {"bmp_rle8_16384.bmp",
         testing_support::pictures::bmp_rle8(16384, 16384, std::string_view("\x00\x01", 2))},
        {"tiff_deflate_32768x16384.tif", tiff_deflated(32768, 16384, 8, 16384)},
        {"radiance_hdr_2097152_wide.hdr", radiance_beyond_limit()},
        // Cheap to send, dear to decode: 2,000 refinement scans over 4096 x 4096 (78 KB), and
        // 100,000 one-row strips sharing one row (200 KB).
        {"jpeg_refinement_4096_2000_scans.jpg",
         testing_support::pictures::refinement_scan_jpeg(4096, 4096, 2000)},
        {"tiff_100000_strips.tif", testing_support::pictures::many_strip_tiff(2, 100000)},
        {"ordinary_8192_bgr.png", png(8192, 8192, 3)},
        {"ordinary_8192_rgba.png", png(8192, 8192, 4)},
    };
    for (const auto& [name, bytes] : files) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return 1;
        }
        std::printf("%s %zu\n", name.c_str(), bytes.size());
    }
    return 0;
}
