#pragma once
// The picture formats an upload may be decoded as, recognised by their first bytes.
//
// OpenCV's imdecode picks a codec by content among all it was built with, and Debian's build
// reaches far beyond camera pictures: GDAL (which follows URLs and file names written in the
// upload), DICOM, OpenEXR, Radiance HDR, PFM, Sun raster and JPEG 2000, several of them through
// a temporary file. Only the formats below reach it; every other upload is bytes in no format
// the decoder knows.

#include <string_view>

namespace api {

enum class PictureFormat {
    none,    // in no accepted format: not decoded at all
    png,     // PNG
    jpeg,    // JPEG (JFIF, EXIF)
    bmp,     // Windows bitmap
    tiff,    // classic TIFF (BigTIFF is not accepted)
    webp,    // WebP in its RIFF container
    netpbm,  // PBM, PGM, PPM (P1 to P6)
    pam,     // PAM (P7)
};

// The accepted format whose decoder OpenCV would hand these bytes to, or none. Bytes that any
// excluded decoder would also claim (by a mark further into the upload) are none as well.
PictureFormat sniff_picture_format(std::string_view bytes);

std::string_view format_name(PictureFormat format);

}  // namespace api
