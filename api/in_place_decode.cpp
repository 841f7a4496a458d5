#include "api/in_place_decode.hpp"

#include "api/byte_reader.hpp"
#include "api/image_decoder.hpp"
#include "api/picture_format.hpp"
#include "api/picture_header.hpp"

namespace api {
namespace {

// libpng inflates zTXt, iTXt and iCCP chunks wherever they come, to megabytes from a few
// kilobytes: their cost is not the picture's. Chunks that cannot be followed to IEND count as
// such a chunk.
bool png_without_compressed_extras(std::string_view bytes) {
    const ByteReader in(bytes);
    std::size_t at = 8;  // after the signature
    for (;;) {
        const auto length = in.be32(at);
        if (!length || !in.has(at + 4, 4)) return false;
        if (in.matches(at + 4, "zTXt") || in.matches(at + 4, "iTXt") ||
            in.matches(at + 4, "iCCP")) {
            return false;
        }
        if (in.matches(at + 4, "IEND")) return true;
        if (!in.has(at + 8, std::size_t{*length} + 4)) return false;
        at += 12 + std::size_t{*length};
    }
}

}  // namespace

bool decodes_quickly(std::string_view bytes, std::uint64_t* charge) {
    const PictureFormat format = sniff_picture_format(bytes);
    if (format == PictureFormat::none) return false;
    const PictureHeader header = read_picture_header(format, bytes);
    if (header.status != HeaderStatus::read) return false;
    const PictureLayout& layout = header.layout;
    if (layout.decode_bytes() > max_in_place_decode_bytes) return false;
    if (layout.decode_work() > max_in_place_decode_work) return false;
    // libjpeg holds the whole picture's coefficients only for pictures of several scans, whose
    // number only the whole file tells.
    if (format == PictureFormat::jpeg && layout.codec_bytes != 0) return false;
    if (format == PictureFormat::png && !png_without_compressed_extras(bytes)) return false;
    if (charge) *charge = layout.decode_bytes();
    return true;
}

bool inference_in_place(const web::Request& request) {
    // Parsed here, the form is kept with the request for the handler, on the pool as well.
    const web::FilePart* image = request.form().file("image");
    std::uint64_t charge = 0;
    return image && decodes_quickly(image->content, &charge) && decoding_budget().has_room(charge);
}

}  // namespace api
