#include "api/picture_format.hpp"

namespace api {
namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view mark, std::size_t at = 0) {
    return bytes.size() >= at + mark.size() && bytes.substr(at, mark.size()) == mark;
}

// isspace() in the C locale, which OpenCV's Netpbm decoders use after the magic.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// OpenCV asks every codec in turn and takes the first that claims the bytes. The accepted
// formats are all claimed by a mark at the very start, which no excluded codec shares; but DICOM
// looks for "DICM" at offset 128 and GDAL for "DTED" at offset 140, so an upload carrying one of
// those could reach them if the accepted codec ever declined it, or if the order ever changed.
bool claimed_by_an_excluded_codec(std::string_view bytes) {
    return starts_with_bytes(bytes, "DICM", 128) || starts_with_bytes(bytes, "DTED", 140);
}

// "RIFF", a size, "WEBP", and one of the three chunks a WebP file may begin with. OpenCV wants
// at least 32 bytes before it looks.
bool is_webp(std::string_view bytes) {
    return bytes.size() >= 32 && starts_with_bytes(bytes, "RIFF") &&
           starts_with_bytes(bytes, "WEBP", 8) &&
           (starts_with_bytes(bytes, "VP8 ", 12) || starts_with_bytes(bytes, "VP8L", 12) ||
            starts_with_bytes(bytes, "VP8X", 12));
}

PictureFormat by_mark(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv)) return PictureFormat::png;
    if (starts_with_bytes(bytes, "\xFF\xD8\xFF"sv)) return PictureFormat::jpeg;
    if (starts_with_bytes(bytes, "BM"sv)) return PictureFormat::bmp;
    if (starts_with_bytes(bytes, "II*\0"sv) || starts_with_bytes(bytes, "MM\0*"sv)) {
        return PictureFormat::tiff;
    }
    if (is_webp(bytes)) return PictureFormat::webp;
    if (bytes.size() >= 3 && bytes[0] == 'P' && is_c_space(bytes[2])) {
        if (bytes[1] >= '1' && bytes[1] <= '6') return PictureFormat::netpbm;
        if (bytes[1] == '7') return PictureFormat::pam;
    }
    return PictureFormat::none;
}

}  // namespace

PictureFormat sniff_picture_format(std::string_view bytes) {
    const PictureFormat format = by_mark(bytes);
    if (format == PictureFormat::none || claimed_by_an_excluded_codec(bytes)) {
        return PictureFormat::none;
    }
    return format;
}

std::string_view format_name(PictureFormat format) {
    switch (format) {
        case PictureFormat::png:
            return "PNG";
        case PictureFormat::jpeg:
            return "JPEG";
        case PictureFormat::bmp:
            return "BMP";
        case PictureFormat::tiff:
            return "TIFF";
        case PictureFormat::webp:
            return "WebP";
        case PictureFormat::netpbm:
            return "Netpbm";
        case PictureFormat::pam:
            return "PAM";
        case PictureFormat::none:
            break;
    }
    return "none";
}

}  // namespace api
