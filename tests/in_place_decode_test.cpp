// Which uploads the inference route decodes on the connection's own thread: a table of
// pictures judged by their bytes, and the same choice seen over a real socket, where every
// request handed to the worker pool is counted in the metrics.

#include "api/in_place_decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/live_server.hpp"
#include "support/picture_fixtures.hpp"
#include "support/work_fixtures.hpp"
#include "support/service_suite.hpp"

namespace {
using namespace testing_support;
namespace pics = testing_support::pictures;

// Encodes a picture of random pixels with OpenCV, which picks the codec from the extension;
// options are flag and value pairs, as in the progressive JPEG row.
std::string encoded(int rows, int cols, int type, const std::string& extension,
                    const std::vector<int>& options = {}) {
    cv::Mat picture(rows, cols, type);
    // The fixed seed gives the same pixels on each run, so a verdict cannot change from one run to
    // the next.
    cv::RNG rng(20261215);
    // The upper bound is exclusive, so 256 lets 8-bit channels take every value from 0 to 255.
    rng.fill(picture, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    std::vector<uchar> bytes;
    // Throwing keeps a failed encode from passing on empty bytes, which a row expecting false
    // would accept for the wrong reason.
    if (!cv::imencode(extension, picture, bytes, options)) throw std::runtime_error("imencode");
    return {bytes.begin(), bytes.end()};
}

// A real picture with `chunk` put right after its IHDR.
std::string png_with(const std::string& chunk) {
    std::string bytes = encoded(16, 16, CV_8UC3, ".png");
    // 33 is the 8-byte PNG signature plus the IHDR chunk of 25 bytes: 4 for length, 4 for type, 13
    // of data and 4 for the CRC.
    return bytes.insert(33, chunk);
}

struct QuickCase {
    const char* name;
    std::string bytes;
    bool quick;
};

TEST(InPlaceDecode, OnlySmallPicturesOfPlainCostDecodeQuickly) {
    const std::string png_64 = encoded(64, 64, CV_8UC3, ".png");
    // Several rows sit on either side of 65,536 decoded bytes. Grey 256x256 gives exactly 65,536
    // and passes, while 257x256 gives 65,792 and does not; 128x64 16-bit BGRA is 8,192 pixels of 8
    // bytes, again 65,536. The cut PNG loses its last 12 bytes, the whole of the empty IEND chunk.
    // Chunk data with zero bytes is given an explicit length, since a bare literal would end at
    // the first zero.
    const QuickCase cases[] = {
        {"64x64 PNG", png_64, true},
        {"64x64 PNG cut before IEND", png_64.substr(0, png_64.size() - 12), false},
        {"PNG header of 256x256 grey", pics::png(256, 256, 8, 0), true},
        {"PNG header of 257x256 grey", pics::png(257, 256, 8, 0), false},
        {"PNG header of 256x256 BGR", pics::png(256, 256, 8, 2), false},
        {"PNG header of 128x64 16-bit BGRA", pics::png(128, 64, 16, 6), true},
        {"PNG header of 256x256 16-bit BGRA", pics::png(256, 256, 16, 6), false},
        {"PNG header of 65536x1 grey", pics::png(65536, 1, 8, 0), true},
        {"PNG header of 65537x1 grey", pics::png(65537, 1, 8, 0), false},
        {"PNG header of 10000x10000", pics::png(10000, 10000, 8, 2), false},
        {"PNG with compressed text", png_with(pics::png_chunk("zTXt", std::string("k\0\0x", 4))),
         false},
        {"PNG with international text", png_with(pics::png_chunk("iTXt", "k")), false},
        {"PNG with an ICC profile", png_with(pics::png_chunk("iCCP", std::string("p\0\0x", 4))),
         false},
        {"PNG with plain text", png_with(pics::png_chunk("tEXt", std::string("k\0v", 3))), true},
        {"64x64 baseline JPEG", encoded(64, 64, CV_8UC3, ".jpg"), true},
        {"64x64 progressive JPEG",
         encoded(64, 64, CV_8UC3, ".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), false},
        {"JPEG header of 128x128, one scan", pics::jpeg(128, 128, "\x11\x11\x11", 0xC0, 3), true},
        {"JPEG header of 64x64, first scan of one component",
         pics::jpeg(64, 64, "\x11\x11\x11", 0xC0, 1), false},
        {"JPEG header of 4096x4096", pics::jpeg(4096, 4096, "\x11\x11\x11", 0xC0, 3), false},
        {"TIFF of 64 one-row strips", pics::many_strip_tiff(16, 64), true},
        {"TIFF of 7,800 one-row strips (16 KB)", pics::many_strip_tiff(2, 7800), false},
        {"64x64 BMP", encoded(64, 64, CV_8UC3, ".bmp"), true},
        {"BMP header of 1000x1000", pics::bmp(1000, 1000, 24, 0), false},
        {"64x64 lossless WebP", pics::webp_lossless(64, 64, true), true},
        {"WebP header of 16383x16383", pics::webp_lossless(16383, 16383, true), false},
        {"PAM header of 64x64", pics::pam(64, 64, 4, 255), true},
        {"Radiance picture", pics::radiance_hdr(64, 64), false},
        {"text", "just some words, no picture", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        // Starts at zero for each row, so a charge left by an earlier picture cannot satisfy the
        // checks below.
        std::uint64_t charge = 0;
        EXPECT_EQ(api::decodes_quickly(c.bytes, &charge), c.quick) << c.name;
        // The charge is checked for accepted pictures only; a refused one may leave any value
        // there.
        if (c.quick) {
            EXPECT_GT(charge, 0u) << c.name;
            EXPECT_LE(charge, api::max_in_place_decode_bytes) << c.name;
        }
    }
}

constexpr std::string_view boundary = "in-place-boundary";

// Has to name the same boundary that upload() writes into the body, or the form cannot be split
// into parts.
const std::string multipart_type = "multipart/form-data; boundary=" + std::string(boundary);

std::string upload(const std::vector<Part>& parts) { return multipart_body(parts, boundary); }

// Reads the running total of pool jobs from the metrics text. The total covers the server's life
// so far, so callers compare two readings.
double jobs_handed(unsigned short port) {
    const std::string text = fetch(port, get_request("/metrics")).body;
    // The trailing space ends the name, so a longer metric name that begins the same way does not
    // match.
    const std::string name = "brelvo_http_worker_jobs_total ";
    // The leading newline ties the match to the start of a line, which passes over comment lines
    // that mention the name further in.
    const auto at = text.find("\n" + name);
    if (at == std::string::npos) throw std::runtime_error("no " + name + "in the metrics");
    // Skips the newline and the name; stod then stops at the first character that is not part of
    // the number, so the rest of the text does no harm.
    return std::stod(text.substr(at + 1 + name.size()));
}

struct RouteCase {
    const char* name;
    std::string body;
    // Independent of the verdict: the text file is answered with 200 though it is not found cheap,
    // and the picture with a huge claimed size gets 500.
    unsigned status;
    bool in_place;  // the route's verdict: cheap enough to be decoded in place
};

class InPlaceInference : public ServiceSuite {
protected:
    CapturedConsole console_;  // keeps the trace off the test's output
};

// The route's verdict on each upload, and the answer the service gives it. On a quiet service
// a worker is idle, so every upload still goes to the pool (the listener's own tests show
// when a cheap one runs in place).
TEST_F(InPlaceInference, SmallPicturesAreFoundCheapEverythingElseIsNot) {
    const Part model{"model_id", "3", std::nullopt};
    const std::string small = encoded(64, 64, CV_8UC3, ".png");
    // An owned copy, because a string_view cannot be joined to a literal with +.
    const std::string boundary_text(boundary);
    const RouteCase cases[] = {
        {"small picture", upload({model, {"image", small, "p.png"}}), 200, true},
        {"small picture, no model", upload({{"image", small, "p.png"}}), 200, true},
        {"small body claiming a huge picture",
         upload({model, {"image", pics::png(10000, 10000, 8, 2), "p.png"}}), 500, false},
        {"picture of 1000x1000", upload({model, {"image", pics::bmp(1000, 1000, 24, 0), "p.bmp"}}),
         200, false},
        {"text file", upload({model, {"image", "no picture at all", "p.txt"}}), 200, false},
        {"empty image", upload({model, {"image", "", "p.png"}}), 500, false},
        {"no image part", upload({model}), 400, false},
        {"malformed form", "--" + boundary_text + "\r\nno header end", 200, false},
    };
    for (const auto& c : cases) {
        // The verdict is asked of the route's test directly, on a hand-built request, because the
        // live server below uses the pool for cheap and dear uploads alike.
        web::Request request;
        request.method = "POST";
        request.headers = {{"content-type", multipart_type}};
        request.body = c.body;
        EXPECT_EQ(api::inference_in_place(request), c.in_place) << c.name;

        // Read just before the upload, so that the difference covers this one request.
        const double before = jobs_handed(port());
        EXPECT_EQ(fetch(port(), post_request("/api/DET", multipart_type, c.body)).status, c.status)
            << c.name;
        // Exactly 1 also requires that the /metrics fetches add nothing to the count. Comparing
        // doubles for equality is fine here, as small whole numbers are held exactly.
        EXPECT_EQ(jobs_handed(port()) - before, 1) << c.name << ": a worker was idle";
    }
}

}  // namespace
