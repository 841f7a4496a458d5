#pragma once
// Small pictures made byte by byte: headers that claim any size (with valid checksums, so that
// a decoder would believe them), and headers of the formats the service keeps away from its
// decoder. Nothing here is read from disk.

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support::pictures {

inline std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}
inline void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string chunk;
    put_be(chunk, data.size(), 4);
    std::string body = std::string(type) + std::string(data);
    chunk += body;
    put_be(chunk, crc32(body), 4);
    return chunk;
}

// Signature and IHDR, then `rest` (chunks), then IEND.
inline std::string png(std::uint32_t width, std::uint32_t height, int depth, int color_type,
                       const std::string& rest = {}) {
    std::string ihdr;
    put_be(ihdr, width, 4);
    put_be(ihdr, height, 4);
    ihdr += static_cast<char>(depth);
    ihdr += static_cast<char>(color_type);
    ihdr += std::string(3, '\0');  // compression, filter, interlace
    return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + rest + png_chunk("IEND", "");
}

// SOI, a frame header of `marker` (0xC0 baseline, 0xC2 progressive) with the sampling
// factors given, and when `scan_components` > 0 the start of a scan over that many.
inline std::string jpeg(std::uint32_t width, std::uint32_t height, std::string_view sampling,
                        int marker = 0xC0, int scan_components = 0) {
    std::string out = "\xFF\xD8";
    out += "\xFF\xE0";  // a JFIF segment, as every encoder writes
    put_be(out, 16, 2);
    out += std::string("JFIF\0", 5) + "\x01\x01" + std::string(7, '\0');
    out += '\xFF';
    out += static_cast<char>(marker);
    put_be(out, 8 + 3 * sampling.size(), 2);
    out += '\x08';
    put_be(out, height, 2);
    put_be(out, width, 2);
    out += static_cast<char>(sampling.size());
    for (std::size_t i = 0; i < sampling.size(); ++i) {
        out += static_cast<char>(i + 1);
        out += sampling[i];
        out += '\0';
    }
    if (scan_components > 0) {
        out += "\xFF\xDA";
        put_be(out, 6 + 2 * scan_components, 2);
        out += static_cast<char>(scan_components);
        for (int i = 0; i < scan_components; ++i) {
            out += static_cast<char>(i + 1);
            out += '\0';
        }
        out += std::string("\x00\x3F\x00", 3);
    }
    return out;
}

// A bitmap with a 40-byte info header and nothing after it.
inline std::string bmp(std::int32_t width, std::int32_t height, int bits, int compression) {
    std::string out = "BM";
    put_le(out, 54, 4);  // file size: what the header says, not what follows
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, static_cast<std::uint32_t>(width), 4);
    put_le(out, static_cast<std::uint32_t>(height), 4);
    put_le(out, 1, 2);
    put_le(out, static_cast<std::uint64_t>(bits), 2);
    put_le(out, static_cast<std::uint64_t>(compression), 4);
    out += std::string(20, '\0');
    return out;
}

// An 8-bit RLE bitmap of `width` x `height` with a palette of 256 colours and `data` as its
// run-length coded rows (ending with the end-of-bitmap code "\x00\x01").
inline std::string bmp_rle8(std::uint32_t width, std::uint32_t height, std::string_view data) {
    const std::uint32_t data_at = 14 + 40 + 256 * 4;
    std::string out = "BM";
    put_le(out, data_at + data.size(), 4);
    put_le(out, 0, 4);
    put_le(out, data_at, 4);
    put_le(out, 40, 4);
    put_le(out, width, 4);
    put_le(out, height, 4);
    put_le(out, 1, 2);
    put_le(out, 8, 2);
    put_le(out, 1, 4);  // RLE8
    put_le(out, data.size(), 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 256, 4);
    put_le(out, 0, 4);
    for (int i = 0; i < 256; ++i) put_le(out, static_cast<std::uint32_t>(i * 0x010307), 4);
    return out + std::string(data);
}

struct TiffField {
    std::uint16_t tag;
    std::uint32_t value;
};

// A classic TIFF with one directory of SHORT/LONG fields, in either byte order.
inline std::string tiff(bool big_endian, std::initializer_list<TiffField> fields) {
    auto put = [big_endian](std::string& out, std::uint64_t value, int bytes) {
        big_endian ? put_be(out, value, bytes) : put_le(out, value, bytes);
    };
    std::string out = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put(out, 8, 4);
    put(out, fields.size(), 2);
    for (const TiffField& field : fields) {
        put(out, field.tag, 2);
        const bool as_long = field.value > 0xFFFF;
        put(out, as_long ? 4 : 3, 2);
        put(out, 1, 4);
        if (as_long) {
            put(out, field.value, 4);
        } else {
            put(out, field.value, 2);
            put(out, 0, 2);
        }
    }
    put(out, 0, 4);  // no next directory
    return out;
}

inline std::string riff_webp(const std::string& chunks) {
    std::string out = "RIFF";
    put_le(out, 4 + chunks.size(), 4);
    return out + "WEBP" + chunks;
}

inline std::string webp_chunk(std::string_view tag, const std::string& payload) {
    std::string out(tag);
    put_le(out, payload.size(), 4);
    out += payload;
    if (payload.size() % 2 != 0) out += '\0';
    return out;
}

// A lossless header claiming the size, then a few bytes of nothing.
inline std::string webp_lossless(std::uint32_t width, std::uint32_t height, bool alpha) {
    std::string payload = "\x2F";
    put_le(payload, (width - 1) | ((height - 1) << 14) | (alpha ? 1u << 28 : 0u), 4);
    payload += std::string(16, '\0');
    return riff_webp(webp_chunk("VP8L", payload));
}

inline std::string webp_lossy(std::uint32_t width, std::uint32_t height) {
    std::string payload("\x10\x02\x00\x9d\x01\x2a", 6);  // key frame tag, start code
    put_le(payload, width, 2);
    put_le(payload, height, 2);
    payload += std::string(12, '\0');
    return riff_webp(webp_chunk("VP8 ", payload));
}

// An extended header with the canvas, then an alpha plane and a lossy frame, or a lossless one.
inline std::string webp_extended(std::uint32_t width, std::uint32_t height, bool alpha,
                                 bool lossless) {
    std::string vp8x;
    vp8x += static_cast<char>(alpha ? 0x10 : 0x00);
    vp8x += std::string(3, '\0');
    put_le(vp8x, width - 1, 3);
    put_le(vp8x, height - 1, 3);
    std::string image;
    if (lossless) {
        image = webp_lossless(width, height, alpha).substr(12);
    } else {
        if (alpha) image += webp_chunk("ALPH", std::string(8, '\0'));
        image += webp_lossy(width & 0x3FFF, height & 0x3FFF).substr(12);
    }
    return riff_webp(webp_chunk("VP8X", vp8x) + image);
}

inline std::string pam(std::uint32_t width, std::uint32_t height, int depth, int maxval) {
    return "P7\n# made by a test\nWIDTH " + std::to_string(width) + "\nHEIGHT " +
           std::to_string(height) + "\nDEPTH " + std::to_string(depth) + "\nMAXVAL " +
           std::to_string(maxval) + "\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
}

// --- formats kept away from the decoder --------------------------------------------------------

inline std::string radiance_hdr(std::uint32_t width, std::uint32_t height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
           std::to_string(width) + "\n" + std::string(16, '\x02');
}

inline std::string pfm(std::uint32_t width, std::uint32_t height) {
    return "PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n" +
           std::string(24, '\0');
}

// The OpenEXR magic and version, then a header naming a data window of the size.
inline std::string openexr(std::uint32_t width, std::uint32_t height) {
    std::string out("\x76\x2f\x31\x01\x02\x00\x00\x00", 8);
    auto attribute = [&out](std::string_view name, std::string_view type, const std::string& v) {
        out += std::string(name) + '\0' + std::string(type) + '\0';
        put_le(out, v.size(), 4);
        out += v;
    };
    std::string channels = std::string("R\0", 2);
    put_le(channels, 1, 4);  // HALF
    put_le(channels, 0, 4);
    put_le(channels, 1, 4);
    put_le(channels, 1, 4);
    channels += '\0';
    attribute("channels", "chlist", channels);
    attribute("compression", "compression", std::string(1, '\0'));
    std::string window;
    put_le(window, 0, 4);
    put_le(window, 0, 4);
    put_le(window, width - 1, 4);
    put_le(window, height - 1, 4);
    attribute("dataWindow", "box2i", window);
    attribute("displayWindow", "box2i", window);
    attribute("lineOrder", "lineOrder", std::string(1, '\0'));
    std::string ratio;
    put_le(ratio, 0x3F800000, 4);
    attribute("pixelAspectRatio", "float", ratio);
    attribute("screenWindowCenter", "v2f", std::string(8, '\0'));
    attribute("screenWindowWidth", "float", ratio);
    out += '\0';
    return out + std::string(64, '\0');
}

// The 128-byte preamble, "DICM", and the start of a file meta group.
inline std::string dicom() {
    std::string out(128, '\0');
    out += "DICM";
    out += std::string("\x02\x00\x00\x00UL\x04\x00", 8);
    put_le(out, 0, 4);
    return out + std::string(64, '\0');
}

inline std::string sun_raster(std::uint32_t width, std::uint32_t height) {
    std::string out("\x59\xa6\x6a\x95", 4);
    put_be(out, width, 4);
    put_be(out, height, 4);
    put_be(out, 8, 4);  // depth
    put_be(out, static_cast<std::uint64_t>(width) * height, 4);
    put_be(out, 1, 4);  // standard type
    put_be(out, 0, 4);  // no colour map
    put_be(out, 0, 4);
    return out + std::string(32, '\0');
}

inline std::string jpeg2000() {
    std::string out("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12);
    return out + std::string(64, '\0');
}

// GDAL takes any upload beginning with "NITF"; its VRT driver then reads an XML document that
// names where the pixels come from: a URL, or a file on the server.
inline std::string nitf_vrt(std::string_view source_element) {
    return "NITF<VRTDataset rasterXSize=\"64\" rasterYSize=\"1\"><VRTRasterBand dataType=\"Byte\" "
           "band=\"1\"><ColorInterp>Gray</ColorInterp>" +
           std::string(source_element) + "</VRTRasterBand></VRTDataset>\n";
}

inline std::string nitf_vrt_url(std::string_view url) {
    return nitf_vrt("<SimpleSource><SourceFilename>/vsicurl/" + std::string(url) +
                    "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>");
}

inline std::string nitf_vrt_raw_file(std::string_view path) {
    return "NITF<VRTDataset rasterXSize=\"64\" rasterYSize=\"1\"><VRTRasterBand "
           "dataType=\"Byte\" band=\"1\" "
           "subClass=\"VRTRawRasterBand\"><ColorInterp>Gray</ColorInterp>"
           "<SourceFilename "
           "relativeToVRT=\"0\">" +
           std::string(path) +
           "</SourceFilename><ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset>"
           "<LineOffset>64</LineOffset></VRTRasterBand></VRTDataset>\n";
}

// Bytes that begin like an accepted format but carry a mark an excluded codec looks for
// further in: DICOM's at offset 128, GDAL's DTED at 140.
inline std::string with_mark_at(std::string bytes, std::string_view mark, std::size_t at) {
    if (bytes.size() < at + mark.size() + 16) bytes.resize(at + mark.size() + 16, '\0');
    bytes.replace(at, mark.size(), mark);
    return bytes;
}

}  // namespace testing_support::pictures
