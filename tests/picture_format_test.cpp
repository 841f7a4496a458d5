// Which uploads reach the decoder, and what their headers say decoding them will cost: a table
// of headers made byte by byte, each cut at every length, and real pictures of every accepted
// format whose estimate must match the matrix OpenCV actually decodes.

#include "api/picture_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/picture_header.hpp"
#include "support/picture_fixtures.hpp"

namespace {
using namespace testing_support::pictures;
using api::HeaderStatus;
using api::PictureFormat;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

struct HeaderCase {
    const char* label;
    std::string bytes;
    PictureFormat format;
    HeaderStatus status;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t channels = 0;
    std::uint64_t bytes_per_sample = 0;
    std::uint64_t codec_bytes = 0;  // exact, when status is read
};

std::vector<HeaderCase> header_cases() {
    using F = PictureFormat;
    using S = HeaderStatus;
    return {
        // PNG: the colour type decides the channels, tRNS adds alpha to RGB and palette.
        {"PNG RGBA8", png(16384, 16384, 8, 6), F::png, S::read, 16384, 16384, 4, 1},
        {"PNG grey 16-bit", png(640, 480, 16, 0), F::png, S::read, 640, 480, 1, 2},
        {"PNG 1-bit grey", png(32768, 32768, 1, 0), F::png, S::read, 32768, 32768, 1, 1},
        {"PNG palette", png(100, 50, 4, 3), F::png, S::read, 100, 50, 3, 1},
        {"PNG palette with tRNS", png(100, 50, 8, 3, png_chunk("tRNS", "\x00")), F::png, S::read,
         100, 50, 4, 1},
        {"PNG grey+alpha becomes BGRA", png(7, 9, 8, 4), F::png, S::read, 7, 9, 4, 1},
        {"PNG RGB 16-bit", png(7, 9, 16, 2), F::png, S::read, 7, 9, 3, 2},
        {"PNG bad colour type", png(7, 9, 8, 5), F::png, S::unreadable},
        {"PNG zero width", png(0, 9, 8, 2), F::png, S::unreadable},
        {"PNG claiming 2^31-1 square", png(0x7FFFFFFF, 0x7FFFFFFF, 16, 6), F::png, S::read,
         0x7FFFFFFF, 0x7FFFFFFF, 4, 2},

        // JPEG: grey stays one channel, anything else becomes BGR; multi-scan pictures hold
        // their coefficients (128 bytes an 8x8 block, rounded up to the MCU).
        {"JPEG baseline grey, header only", jpeg(32768, 32768, "\x11"), F::jpeg, S::read, 32768,
         32768, 1, 1, 4096ull * 4096 * 128},
        {"JPEG baseline 4:2:0 with one scan", jpeg(1000, 600, "\x22\x11\x11", 0xC0, 3), F::jpeg,
         S::read, 1000, 600, 3, 1, 0},
        {"JPEG sequential, first scan of one component", jpeg(16, 16, "\x11\x11\x11", 0xC0, 1),
         F::jpeg, S::read, 16, 16, 3, 1, 3 * 4 * 128},
        {"JPEG progressive 4:2:0", jpeg(1000, 600, "\x22\x11\x11", 0xC2, 3), F::jpeg, S::read, 1000,
         600, 3, 1, (126ull * 76 + 2 * 63 * 38) * 128},
        {"JPEG CMYK becomes BGR", jpeg(10, 10, "\x11\x11\x11\x11", 0xC0, 4), F::jpeg, S::read, 10,
         10, 3, 1, 0},
        {"JPEG sampling factor 0", jpeg(10, 10, "\x01", 0xC0, 1), F::jpeg, S::unreadable},
        {"JPEG height 0 (DNL)", jpeg(10, 0, "\x11", 0xC0, 1), F::jpeg, S::unreadable},
        {"JPEG without a frame", std::string("\xFF\xD8\xFF\xD9", 4), F::jpeg, S::unreadable},

        // BMP: palette and RLE pictures become BGR, 32-bit ones may keep alpha; a negative
        // height is a top-down picture.
        {"BMP RLE8", bmp(16384, 16384, 8, 1), F::bmp, S::read, 16384, 16384, 3, 1},
        {"BMP RLE4", bmp(640, 480, 4, 2), F::bmp, S::read, 640, 480, 3, 1},
        {"BMP top-down 32-bit", bmp(640, -480, 32, 0), F::bmp, S::read, 640, 480, 4, 1},
        {"BMP height INT_MIN", bmp(1, INT32_MIN, 24, 0), F::bmp, S::read, 1, 2147483648ull, 3, 1},
        {"BMP 1-bit", bmp(8, 8, 1, 0), F::bmp, S::read, 8, 8, 3, 1},
        {"BMP RLE8 at 24 bits", bmp(8, 8, 24, 1), F::bmp, S::unreadable},
        {"BMP negative width", bmp(-8, 8, 24, 0), F::bmp, S::unreadable},

        // TIFF, both byte orders; OpenCV reads 8-bit pictures through 32-bit RGBA strips.
        {"TIFF 1-bit deflate, one strip",
         tiff(false, {{256, 32768}, {257, 32768}, {258, 1}, {259, 8}, {262, 0}}), F::tiff, S::read,
         32768, 32768, 1, 1, 32768ull * 32768 * 4 + 4096ull * 32768},
        {"TIFF 8-bit grey deflate, big-endian, 8-row strips",
         tiff(true, {{256, 32768}, {257, 16384}, {258, 8}, {259, 32946}, {262, 1}, {278, 8}}),
         F::tiff, S::read, 32768, 16384, 1, 1, 32768ull * 8 * 5},
        {"TIFF 16-bit RGB tiles",
         tiff(false,
              {{256, 1000}, {257, 1000}, {258, 16}, {262, 2}, {277, 3}, {322, 256}, {323, 256}}),
         F::tiff, S::read, 1000, 1000, 3, 2, 256ull * 256 * 6},
        {"TIFF 12-bit grey, unpacked to 16",
         tiff(false, {{256, 100}, {257, 10}, {258, 12}, {262, 1}, {278, 10}}), F::tiff, S::read,
         100, 10, 1, 2, 100ull * 10 * 2 + 100ull * 10 * 2},
        {"TIFF 32-bit float RGBA",
         tiff(false, {{256, 10}, {257, 10}, {258, 32}, {262, 2}, {277, 4}, {339, 3}}), F::tiff,
         S::read, 10, 10, 4, 4, 10ull * 10 * 16},
        {"TIFF palette becomes BGR",
         tiff(false, {{256, 10}, {257, 10}, {258, 8}, {262, 3}, {278, 10}}), F::tiff, S::read, 10,
         10, 3, 1, 10ull * 10 * 5},
        {"TIFF turned a quarter, second matrix",
         tiff(false, {{256, 20}, {257, 10}, {258, 8}, {262, 1}, {274, 6}, {278, 10}}), F::tiff,
         S::read, 20, 10, 1, 1, 20ull * 10 * 5 + 20 * 10},
        {"TIFF rows per strip far beyond the height",
         tiff(false, {{256, 64}, {257, 1}, {258, 8}, {262, 1}, {278, 4000000}}), F::tiff, S::read,
         64, 1, 1, 1, 64ull * 4000000 * 5},
        {"TIFF JBIG is excluded", tiff(false, {{256, 10}, {257, 10}, {259, 34661}, {262, 0}}),
         F::tiff, S::excluded},
        {"TIFF old-style JPEG is excluded",
         tiff(false, {{256, 10}, {257, 10}, {259, 6}, {262, 2}, {277, 3}}), F::tiff, S::excluded},
        {"TIFF LogLuv is excluded", tiff(false, {{256, 10}, {257, 10}, {259, 34676}, {262, 32845}}),
         F::tiff, S::excluded},
        {"TIFF without photometric", tiff(false, {{256, 10}, {257, 10}}), F::tiff, S::unreadable},
        {"TIFF five samples", tiff(false, {{256, 10}, {257, 10}, {262, 2}, {277, 5}}), F::tiff,
         S::unreadable},
        {"TIFF directory beyond the end", std::string("II*\0\xFF\xFF\x00\x00", 8), F::tiff,
         S::unreadable},

        // WebP: lossless pictures cost 6 bytes a pixel beside the matrix.
        {"WebP lossless RGBA 16383 square", webp_lossless(16383, 16383, true), F::webp, S::read,
         16383, 16383, 4, 1, 16383ull * 16383 * 6 + 16383ull * 68},
        {"WebP lossy", webp_lossy(640, 480), F::webp, S::read, 640, 480, 3, 1, 640ull * 128},
        {"WebP extended lossy with alpha", webp_extended(100, 50, true, false), F::webp, S::read,
         100, 50, 4, 1, 100ull * 128 + 100 * 50 * 5},
        {"WebP extended lossless", webp_extended(100, 50, false, true), F::webp, S::read, 100, 50,
         3, 1, 100ull * 50 * 6 + 100 * 68},
        {"WebP extended canvas of 2^24 square",
         webp_extended(1u << 24, 1u << 24, true, true).substr(0, 32), F::webp, S::read, 1u << 24,
         1u << 24, 4, 1, (1ull << 48) * 6 + (1ull << 24) * 68},

        // Netpbm: comments between numbers, 16 bits above a maximum of 255.
        {"PBM", std::string("P4\n# comment\n100000 100000\n"), F::netpbm, S::read, 100000, 100000,
         1, 1},
        {"PGM 16-bit", std::string("P5 640\t480 #c\n 65535\n"), F::netpbm, S::read, 640, 480, 1, 2},
        {"PPM", std::string("P6\n3 2\n255\n"), F::netpbm, S::read, 3, 2, 3, 1},
        // The decoder takes the byte after a number as its end: that '#' starts no comment.
        {"PGM with a '#' ending a number", std::string("P5\n4# 5\n255\n"), F::netpbm, S::read, 4,
         5, 1, 1},
        {"PPM beyond INT_MAX", std::string("P6\n2147483648 2\n255\n"), F::netpbm, S::unreadable},
        {"PGM maximum above 65535", std::string("P2\n3 2\n65536\n"), F::netpbm, S::unreadable},
        {"PAM RGBA 16-bit", pam(30000, 30000, 4, 65535), F::pam, S::read, 30000, 30000, 4, 2},
        {"PAM depth 5", pam(3, 3, 5, 255), F::pam, S::unreadable},
        {"PAM without ENDHDR", std::string("P7\nWIDTH 3\nHEIGHT 3\nDEPTH 1\nMAXVAL 255\n"), F::pam,
         S::unreadable},

        // Excluded formats never get as far as a header.
        {"Radiance HDR", radiance_hdr(100000, 100000), F::none, S::unreadable},
        {"PFM", pfm(100000, 100000), F::none, S::unreadable},
        {"OpenEXR", openexr(100000, 100000), F::none, S::unreadable},
        {"DICOM", dicom(), F::none, S::unreadable},
        {"Sun raster", sun_raster(100000, 100000), F::none, S::unreadable},
        {"JPEG 2000", jpeg2000(), F::none, S::unreadable},
        {"NITF (GDAL)", nitf_vrt_url("http://127.0.0.1:9/x.tif"), F::none, S::unreadable},
        {"BigTIFF", std::string("II+\0\x08\0\0\0", 8) + std::string(32, '\0'), F::none,
         S::unreadable},
        {"WebP without RIFF (raw lossless)", webp_lossless(10, 10, false).substr(20), F::none,
         S::unreadable},
        {"PNG carrying DICOM's mark at 128", with_mark_at(png(10, 10, 8, 2), "DICM", 128), F::none,
         S::unreadable},
        {"Netpbm carrying GDAL's DTED mark at 140",
         with_mark_at(std::string("P5\n10 10\n255\n"), "DTED", 140), F::none, S::unreadable},
        {"text", "just some words\n", F::none, S::unreadable},
        {"P without a blank", "P5x", F::none, S::unreadable},
    };
}

TEST(PictureFormat, EveryHeaderGetsItsFormatAndItsCost) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.label);
        const PictureFormat format = api::sniff_picture_format(c.bytes);
        EXPECT_EQ(api::format_name(format), api::format_name(c.format));
        if (format == PictureFormat::none) continue;
        const api::PictureHeader header = api::read_picture_header(format, c.bytes);
        EXPECT_EQ(static_cast<int>(header.status), static_cast<int>(c.status));
        if (header.status != HeaderStatus::read) continue;
        EXPECT_EQ(header.layout.width, c.width);
        EXPECT_EQ(header.layout.height, c.height);
        EXPECT_EQ(header.layout.channels, c.channels);
        EXPECT_EQ(header.layout.bytes_per_sample, c.bytes_per_sample);
        EXPECT_EQ(header.layout.codec_bytes, c.codec_bytes);
    }
}

// A header cut short anywhere is unreadable or says what the whole one says about the size:
// no reader invents a picture or reads past the end (the sanitizer build checks the latter).
TEST(PictureFormat, EveryTruncationIsUnreadableOrAgrees) {
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.label);
        const PictureFormat whole_format = api::sniff_picture_format(c.bytes);
        const api::PictureHeader whole = api::read_picture_header(whole_format, c.bytes);
        for (std::size_t length = 0; length < c.bytes.size(); ++length) {
            // A copy of exactly that length, so that reading past it is caught.
            const std::string prefix = c.bytes.substr(0, length);
            const PictureFormat format = api::sniff_picture_format(prefix);
            const api::PictureHeader header = api::read_picture_header(format, prefix);
            // A prefix may lack a mark further in that makes the whole upload none.
            if (format != whole_format || header.status != HeaderStatus::read) continue;
            EXPECT_EQ(whole.status, HeaderStatus::read) << "at length " << length;
            EXPECT_EQ(header.layout.width, whole.layout.width) << "at length " << length;
            EXPECT_EQ(header.layout.height, whole.layout.height) << "at length " << length;
            EXPECT_GE(header.layout.matrix_bytes(), whole.layout.matrix_bytes())
                << "at length " << length;
        }
    }
}

TEST(PictureFormat, SizesSaturateInsteadOfWrappingAround) {
    const api::PictureLayout huge{0xFFFFFFFF, 0xFFFFFFFF, 4, 8, ~std::uint64_t{0}};
    EXPECT_EQ(huge.matrix_bytes(), ~std::uint64_t{0});
    EXPECT_EQ(huge.decode_bytes(), ~std::uint64_t{0});
    EXPECT_EQ(api::saturating_product(1ull << 32, 1ull << 32), ~std::uint64_t{0});
    EXPECT_EQ(api::saturating_sum(~std::uint64_t{0} - 1, 2), ~std::uint64_t{0});
}

struct RealPicture {
    const char* label;
    std::string extension;
    int type;
    std::vector<int> params;
    PictureFormat format;
    // OpenCV may decode to fewer channels than the header promises (a grey palette in BMP).
    bool exact = true;
};

cv::Mat noise(int rows, int cols, int type) {
    cv::Mat picture(rows, cols, type);
    cv::RNG rng(7);
    const double top = CV_MAT_DEPTH(type) == CV_16U   ? 65536.0
                       : CV_MAT_DEPTH(type) == CV_32F ? 1.0
                                                      : 256.0;
    rng.fill(picture, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(top));
    return picture;
}

// Pictures written by OpenCV itself in every accepted format: the header's estimate of the
// matrix is what imdecode really allocates, and no header of a real picture is unreadable.
TEST(PictureFormat, EstimatesMatchWhatOpenCvDecodes) {
    const std::vector<RealPicture> pictures = {
        {"PNG BGR", ".png", CV_8UC3, {}, PictureFormat::png},
        {"PNG BGRA 16-bit", ".png", CV_16UC4, {}, PictureFormat::png},
        {"PNG grey", ".png", CV_8UC1, {}, PictureFormat::png},
        {"PNG grey 16-bit", ".png", CV_16UC1, {}, PictureFormat::png},
        {"JPEG colour", ".jpg", CV_8UC3, {}, PictureFormat::jpeg},
        {"JPEG grey", ".jpg", CV_8UC1, {}, PictureFormat::jpeg},
        {"JPEG progressive",
         ".jpg",
         CV_8UC3,
         {cv::IMWRITE_JPEG_PROGRESSIVE, 1},
         PictureFormat::jpeg},
        {"BMP BGR", ".bmp", CV_8UC3, {}, PictureFormat::bmp},
        {"BMP grey (palette)", ".bmp", CV_8UC1, {}, PictureFormat::bmp, false},
        {"TIFF BGR", ".tiff", CV_8UC3, {}, PictureFormat::tiff},
        {"TIFF BGRA 16-bit", ".tiff", CV_16UC4, {}, PictureFormat::tiff},
        {"TIFF grey", ".tiff", CV_8UC1, {}, PictureFormat::tiff},
        {"TIFF float grey", ".tiff", CV_32FC1, {}, PictureFormat::tiff},
        {"TIFF float BGR in LZW",
         ".tiff",
         CV_32FC3,
         {cv::IMWRITE_TIFF_COMPRESSION, 5},
         PictureFormat::tiff},
        {"WebP lossy", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 80}, PictureFormat::webp},
        {"WebP lossless", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 101}, PictureFormat::webp},
        {"WebP lossless with alpha",
         ".webp",
         CV_8UC4,
         {cv::IMWRITE_WEBP_QUALITY, 101},
         PictureFormat::webp},
        {"WebP lossy with alpha",
         ".webp",
         CV_8UC4,
         {cv::IMWRITE_WEBP_QUALITY, 80},
         PictureFormat::webp},
        {"PBM", ".pbm", CV_8UC1, {}, PictureFormat::netpbm},
        {"PGM", ".pgm", CV_8UC1, {}, PictureFormat::netpbm},
        {"PGM 16-bit", ".pgm", CV_16UC1, {}, PictureFormat::netpbm},
        {"PPM", ".ppm", CV_8UC3, {}, PictureFormat::netpbm},
        {"PPM ASCII", ".ppm", CV_8UC3, {cv::IMWRITE_PXM_BINARY, 0}, PictureFormat::netpbm},
        {"PAM RGBA",
         ".pam",
         CV_8UC4,
         {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_RGB_ALPHA},
         PictureFormat::pam},
        {"PAM grey 16-bit",
         ".pam",
         CV_16UC1,
         {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_GRAYSCALE},
         PictureFormat::pam},
    };
    for (const RealPicture& p : pictures) {
        SCOPED_TRACE(p.label);
        std::vector<uchar> encoded;
        ASSERT_TRUE(cv::imencode(p.extension, noise(37, 53, p.type), encoded, p.params));
        const std::string bytes(encoded.begin(), encoded.end());
        ASSERT_EQ(api::sniff_picture_format(bytes), p.format);
        const api::PictureHeader header = api::read_picture_header(p.format, bytes);
        ASSERT_EQ(header.status, HeaderStatus::read);
        const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(header.layout.width, static_cast<std::uint64_t>(decoded.cols));
        EXPECT_EQ(header.layout.height, static_cast<std::uint64_t>(decoded.rows));
        const std::uint64_t real = decoded.total() * decoded.elemSize();
        if (p.exact) {
            EXPECT_EQ(header.layout.channels, static_cast<std::uint64_t>(decoded.channels()));
            EXPECT_EQ(header.layout.bytes_per_sample, decoded.elemSize1());
            EXPECT_EQ(header.layout.matrix_bytes(), real);
        } else {
            EXPECT_GE(header.layout.matrix_bytes(), real);
        }
        // Every truncation of a real picture is read without touching bytes beyond it.
        for (std::size_t length = 0; length < std::min<std::size_t>(bytes.size(), 2048); ++length) {
            const std::string prefix = bytes.substr(0, length);
            const api::PictureHeader cut =
                api::read_picture_header(api::sniff_picture_format(prefix), prefix);
            if (cut.status == HeaderStatus::read) {
                EXPECT_EQ(cut.layout.width, header.layout.width) << "at length " << length;
            }
        }
    }
}

// OpenCV writes 3-channel float pictures in SGI LogLuv unless told otherwise: a codec kept
// away from the decoder, like the other rarely used ones libtiff carries.
TEST(PictureFormat, TiffInSgiLogLuvIsExcluded) {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".tiff", noise(8, 8, CV_32FC3), encoded));
    const std::string bytes(encoded.begin(), encoded.end());
    ASSERT_EQ(api::sniff_picture_format(bytes), PictureFormat::tiff);
    EXPECT_EQ(api::read_picture_header(PictureFormat::tiff, bytes).status, HeaderStatus::excluded);
}

TEST(PictureFormat, BudgetFigures) {
    // What the budget documentation promises: 64 megapixels of RGBA8 and 8192 square BGR8 fit.
    const api::PictureLayout rgba{8192, 8192, 4, 1, 0};
    const api::PictureLayout bgr{8192, 8192, 3, 1, 0};
    EXPECT_EQ(rgba.matrix_bytes(), 256 * mib);
    EXPECT_EQ(bgr.matrix_bytes(), 192 * mib);
}

}  // namespace

namespace {

// A colour TIFF without a SamplesPerPixel field (one sample, then) still decodes to a colour
// matrix: the estimate counts three channels, as the decoder makes them (a fuzzer's finding).
TEST(PictureHeaders, AColourTiffOfOneSampleIsEstimatedInColour) {
    const api::PictureHeader header =
        api::read_tiff_header(tiff(false, {{256, 7}, {257, 6}, {258, 16}, {262, 2}}));
    ASSERT_EQ(header.status, api::HeaderStatus::read);
    EXPECT_EQ(header.layout.channels, 3u);
    EXPECT_EQ(header.layout.bytes_per_sample, 2u);
}

}  // namespace
