// What a decode's work is estimated at from its header, its scans and its strips: everyday
// pictures stay far below the bound, every scan of a JPEG is counted wherever libjpeg finds it,
// and the pictures that are cheap to send and dear to decode are refused before any decoder
// runs, while the bare codec really decodes them.

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "api/image_decoder.hpp"
#include "api/picture_format.hpp"
#include "api/picture_header.hpp"
#include "support/work_fixtures.hpp"

namespace {
using namespace testing_support::pictures;
using api::HeaderStatus;

api::PictureLayout layout_of(const std::string& bytes) {
    const api::PictureHeader header =
        api::read_picture_header(api::sniff_picture_format(bytes), bytes);
    EXPECT_EQ(header.status, HeaderStatus::read);
    return header.layout;
}

cv::Mat bare_decode(const std::string& bytes) {
    return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
}

std::string encoded(const cv::Mat& picture, const char* extension, std::vector<int> params = {}) {
    std::vector<uchar> out;
    EXPECT_TRUE(cv::imencode(extension, picture, out, params));
    return std::string(out.begin(), out.end());
}

// Pictures as cameras and tools write them, 640 x 480 of noise: half the bound or less,
// whatever the format, so that the bound never turns one away. A grey progressive JPEG of
// libjpeg's usual six scans comes closest, walking each coefficient about four times.
TEST(DecodeWork, EverydayPicturesStayFarBelowTheBound) {
    cv::Mat colour(480, 640, CV_8UC3);
    cv::RNG(11).fill(colour, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::Mat grey(480, 640, CV_8UC1);
    cv::RNG(12).fill(grey, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    const struct {
        const char* label;
        std::string bytes;
    } pictures[] = {
        {"JPEG", encoded(colour, ".jpg")},
        {"JPEG grey", encoded(grey, ".jpg")},
        {"JPEG progressive", encoded(colour, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG progressive grey", encoded(grey, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"PNG", encoded(colour, ".png")},
        {"TIFF", encoded(colour, ".tiff")},
        {"TIFF grey", encoded(grey, ".tiff")},
        {"WebP", encoded(colour, ".webp")},
        {"BMP", encoded(colour, ".bmp")},
        {"PPM", encoded(colour, ".ppm")},
        {"JPEG grey of four refinement scans over every coefficient",
         refinement_scan_jpeg(640, 480, 4)},
    };
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.label);
        const api::PictureLayout layout = layout_of(p.bytes);
        EXPECT_LE(layout.decode_work() * 2, layout.samples() * api::max_decode_work_per_sample)
            << layout.decode_work() << " units for " << layout.samples() << " samples";
        EXPECT_NO_THROW(EXPECT_FALSE(api::decode_image(p.bytes).empty()));
    }
}

// Each scan adds its blocks times its band, and libjpeg's way of finding the next scan is
// followed: bytes that are not a marker are skipped (as libjpeg does, with a warning), fill
// bytes and segments between scans passed over, restart markers and stuffed zeros kept inside a
// scan's data. Whatever is put between the scans, the codec decodes the same picture.
TEST(DecodeWork, EachScanOfAJpegIsCountedWhereverLibjpegFindsIt) {
    const std::string one = refinement_scan_jpeg(256, 256, 1);
    const std::uint64_t blocks = 32 * 32;
    const std::uint64_t per_scan = blocks * (63 + 8);
    for (int scans : {2, 10, 100}) {
        EXPECT_EQ(layout_of(refinement_scan_jpeg(256, 256, scans)).codec_work,
                  layout_of(one).codec_work + per_scan * static_cast<std::uint64_t>(scans - 1))
            << scans << " scans";
    }

    const std::string ten = refinement_scan_jpeg(256, 256, 10);
    const std::size_t second_scan = ten.find("\xFF\xDA", ten.find("\xFF\xDA") + 2);
    ASSERT_NE(second_scan, std::string::npos);
    const struct {
        const char* label;
        std::string between;
    } inserts[] = {
        {"stray bytes", "\x12\x34\x00\x56"},
        {"fill bytes", "\xFF\xFF\xFF"},
        {"a comment segment", std::string("\xFF\xFE\x00\x05" "abc", 7)},
        {"a restart marker and a stuffed zero", std::string("\xFF\xD0\xFF\x00", 4)},
    };
    const cv::Mat intact = bare_decode(ten);
    ASSERT_FALSE(intact.empty());
    for (const auto& insert : inserts) {
        SCOPED_TRACE(insert.label);
        std::string changed = ten;
        changed.insert(second_scan, insert.between);
        EXPECT_EQ(layout_of(changed).codec_work, layout_of(ten).codec_work);
        const cv::Mat decoded = bare_decode(changed);
        ASSERT_EQ(decoded.size(), intact.size());
        EXPECT_EQ(cv::norm(decoded, intact, cv::NORM_INF), 0);
    }
    // A scan naming a component the frame lacks is one libjpeg refuses: not decoded.
    std::string foreign = ten;
    foreign[second_scan + 5] = '\x07';
    EXPECT_EQ(api::read_jpeg_header(foreign).status, HeaderStatus::unreadable);
}

// A JPEG-compressed TIFF strip may hold several scans; there are no more of them than SOS
// markers anywhere in the file.
TEST(DecodeWork, JpegInTiffCountsEveryScanMarkerInTheFile) {
    const std::string tiff_jpeg =
        tiff(false, {{256, 256}, {257, 256}, {258, 8}, {259, 7}, {262, 1}, {278, 256}});
    std::string with_scans = tiff_jpeg;
    for (int i = 0; i < 100; ++i) with_scans += "\xFF\xDA";
    const std::uint64_t strip_samples = 256 * 256;
    EXPECT_EQ(layout_of(with_scans).codec_work - layout_of(tiff_jpeg).codec_work,
              100 * strip_samples * 3);
}

// The pictures of bench/decode_bombs at a small scale: real pictures the bare codec decodes,
// taking many times their size in work, refused before the decoder runs.
TEST(DecodeWork, PicturesDearToDecodeAreRefusedBeforeTheDecoderRuns) {
    const struct {
        const char* label;
        std::string bytes;
    } pictures[] = {
        {"JPEG of 300 refinement scans", refinement_scan_jpeg(512, 512, 300)},
        {"TIFF of 20,000 one-row strips two pixels wide", many_strip_tiff(2, 20000)},
    };
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.label);
        const api::PictureLayout layout = layout_of(p.bytes);
        EXPECT_GT(layout.decode_work(), api::decode_work_bound(layout));
        EXPECT_FALSE(bare_decode(p.bytes).empty()) << "the codec decodes it";
        EXPECT_THROW((void)api::decode_image(p.bytes), cv::Exception);
        EXPECT_EQ(api::decoding_budget().charged_bytes(), 0u);
    }
    // Fewer strips of the same kind are only slow, and decoded.
    EXPECT_EQ(api::decode_image(many_strip_tiff(2, 5000)).size(), cv::Size(2, 5000));
}

}  // namespace
