// Whether an OpenCV build decodes pictures of every admitted kind exactly as Debian's own does:
// the service ships a lean build of its own (scripts/lean-opencv), and must answer every
// upload as the Debian libraries would.
//
//   picture_identity make DIR    writes the corpus into DIR with the OpenCV it is linked with
//                                (Debian's), and DIR/manifest.txt: a line per picture with its
//                                decoded type, columns, rows and the FNV-1a hash of its pixels
//   picture_identity check DIR   decodes every picture of DIR/manifest.txt and compares; prints
//                                a line per difference and exits 1 when there is any
//
// The corpus: what OpenCV's own encoders write in each admitted format and variant, at two
// sizes, and a few pictures made byte by byte that no encoder of OpenCV writes (a progressive
// JPEG of refinement scans, a TIFF of one-row strips, an RLE8 bitmap).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/work_fixtures.hpp"

namespace {
using namespace testing_support::pictures;

struct Encoding {
    const char* name;
    const char* extension;
    int type;
    std::vector<int> params;
};

const std::vector<Encoding>& encodings() {
    static const std::vector<Encoding> all = {
        {"png-bgr", ".png", CV_8UC3, {}},
        {"png-bgra", ".png", CV_8UC4, {}},
        {"png-grey", ".png", CV_8UC1, {}},
        {"png-grey16", ".png", CV_16UC1, {}},
        {"png-bgra16", ".png", CV_16UC4, {}},
        {"png-fast", ".png", CV_8UC3, {cv::IMWRITE_PNG_COMPRESSION, 0}},
        {"jpeg-bgr", ".jpg", CV_8UC3, {}},
        {"jpeg-grey", ".jpg", CV_8UC1, {}},
        {"jpeg-progressive", ".jpg", CV_8UC3, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"jpeg-progressive-grey", ".jpg", CV_8UC1, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
        {"jpeg-optimized-q30", ".jpg", CV_8UC3,
         {cv::IMWRITE_JPEG_OPTIMIZE, 1, cv::IMWRITE_JPEG_QUALITY, 30}},
        {"jpeg-restarts", ".jpg", CV_8UC3, {cv::IMWRITE_JPEG_RST_INTERVAL, 2}},
        {"bmp-bgr", ".bmp", CV_8UC3, {}},
        {"bmp-grey", ".bmp", CV_8UC1, {}},
        {"tiff-bgr", ".tiff", CV_8UC3, {}},
        {"tiff-bgra", ".tiff", CV_8UC4, {}},
        {"tiff-grey", ".tiff", CV_8UC1, {}},
        {"tiff-none", ".tiff", CV_8UC3, {cv::IMWRITE_TIFF_COMPRESSION, 1}},
        {"tiff-packbits", ".tiff", CV_8UC3, {cv::IMWRITE_TIFF_COMPRESSION, 32773}},
        {"tiff-deflate", ".tiff", CV_8UC3, {cv::IMWRITE_TIFF_COMPRESSION, 8}},
        {"tiff-16", ".tiff", CV_16UC3, {}},
        {"tiff-grey16", ".tiff", CV_16UC1, {}},
        {"tiff-float", ".tiff", CV_32FC1, {}},
        {"tiff-float-bgr-lzw", ".tiff", CV_32FC3, {cv::IMWRITE_TIFF_COMPRESSION, 5}},
        {"webp-lossy", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 80}},
        {"webp-lossy-alpha", ".webp", CV_8UC4, {cv::IMWRITE_WEBP_QUALITY, 80}},
        {"webp-lossless", ".webp", CV_8UC3, {cv::IMWRITE_WEBP_QUALITY, 101}},
        {"webp-lossless-alpha", ".webp", CV_8UC4, {cv::IMWRITE_WEBP_QUALITY, 101}},
        {"pbm", ".pbm", CV_8UC1, {}},
        {"pgm", ".pgm", CV_8UC1, {}},
        {"pgm16", ".pgm", CV_16UC1, {}},
        {"ppm", ".ppm", CV_8UC3, {}},
        {"ppm-ascii", ".ppm", CV_8UC3, {cv::IMWRITE_PXM_BINARY, 0}},
        {"pgm-ascii", ".pgm", CV_8UC1, {cv::IMWRITE_PXM_BINARY, 0}},
        {"pam-rgba", ".pam", CV_8UC4,
         {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_RGB_ALPHA}},
        {"pam-grey16", ".pam", CV_16UC1,
         {cv::IMWRITE_PAM_TUPLETYPE, cv::IMWRITE_PAM_FORMAT_GRAYSCALE}},
    };
    return all;
}

// Smooth gradients with some noise, as a camera writes them: every codec's paths get work.
cv::Mat picture(int rows, int cols, int type) {
    cv::Mat out(rows, cols, type);
    const int channels = CV_MAT_CN(type);
    const int depth = CV_MAT_DEPTH(type);
    cv::RNG rng(static_cast<std::uint64_t>(rows * 131 + cols * 7 + type));
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                const double level = ((x * (c + 1) + y * (3 - c % 3)) % 97) / 96.0 * 0.8 +
                                     rng.uniform(0.0, 0.2);
                switch (depth) {
                    case CV_8U:
                        out.ptr<std::uint8_t>(y)[x * channels + c] =
                            static_cast<std::uint8_t>(level * 255);
                        break;
                    case CV_16U:
                        out.ptr<std::uint16_t>(y)[x * channels + c] =
                            static_cast<std::uint16_t>(level * 65535);
                        break;
                    default:
                        out.ptr<float>(y)[x * channels + c] = static_cast<float>(level);
                }
            }
        }
    }
    return out;
}

// The rows of an 8-bit RLE bitmap: two runs of a colour each a row, then end of line; and the
// end of the bitmap.
std::string rle8_rows(std::uint32_t width, std::uint32_t height) {
    std::string rows;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t half = width / 2;
        rows += static_cast<char>(half);
        rows += static_cast<char>(y % 256);
        rows += static_cast<char>(width - half);
        rows += static_cast<char>((y * 7 + 40) % 256);
        rows += std::string("\x00\x00", 2);
    }
    return rows + std::string("\x00\x01", 2);
}

std::vector<std::pair<std::string, std::string>> corpus() {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [cols, rows] : {std::pair{37, 23}, std::pair{80, 48}}) {
        const std::string size = std::to_string(cols) + "x" + std::to_string(rows);
        for (const Encoding& e : encodings()) {
            std::vector<uchar> bytes;
            if (!cv::imencode(e.extension, picture(rows, cols, e.type), bytes, e.params)) continue;
            files.emplace_back(std::string(e.name) + "-" + size + e.extension,
                               std::string(bytes.begin(), bytes.end()));
        }
        files.emplace_back("jpeg-refinement-scans-" + size + ".jpg",
                           refinement_scan_jpeg(static_cast<std::uint32_t>(cols),
                                                static_cast<std::uint32_t>(rows), 3));
        const auto width = static_cast<std::uint32_t>(cols);
        const auto height = static_cast<std::uint32_t>(rows);
        files.emplace_back("bmp-rle8-" + size + ".bmp",
                           bmp_rle8(width, height, rle8_rows(width, height)));
    }
    files.emplace_back("tiff-one-row-strips.tiff", many_strip_tiff(37, 23));
    return files;
}

std::uint64_t pixel_hash(const cv::Mat& m) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    const std::size_t row_bytes = m.cols * m.elemSize();
    for (int y = 0; y < m.rows; ++y) {
        const auto* row = m.ptr<std::uint8_t>(y);
        for (std::size_t i = 0; i < row_bytes; ++i) hash = (hash ^ row[i]) * 0x100000001b3ull;
    }
    return hash;
}

std::string describe(const std::string& bytes) {
    const cv::Mat decoded =
        cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    if (decoded.empty()) return "empty";
    char line[96];
    std::snprintf(line, sizeof line, "%s %d %d %016llx", cv::typeToString(decoded.type()).c_str(),
                  decoded.cols, decoded.rows, static_cast<unsigned long long>(pixel_hash(decoded)));
    return line;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "make" && mode != "check") {
        std::fprintf(stderr, "usage: picture_identity make|check DIR\n");
        return 2;
    }
    const std::string dir = argv[2];
    cv::setNumThreads(1);
    if (mode == "make") {
        std::ofstream manifest(dir + "/manifest.txt");
        for (const auto& [name, bytes] : corpus()) {
            std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
            manifest << name << ' ' << describe(bytes) << '\n';
        }
        return manifest ? 0 : 1;
    }
    std::istringstream manifest(read_file(dir + "/manifest.txt"));
    int checked = 0;
    int different = 0;
    for (std::string line; std::getline(manifest, line);) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string name = line.substr(0, space);
        const std::string expected = line.substr(space + 1);
        const std::string bytes = read_file(dir + "/" + name);
        const std::string got = bytes.empty() ? "missing" : describe(bytes);
        ++checked;
        if (got != expected) {
            ++different;
            std::printf("%s: expected %s, decoded %s\n", name.c_str(), expected.c_str(), got.c_str());
        }
    }
    std::printf("picture identity: %d of %d pictures decoded as recorded\n", checked - different,
                checked);
    return different == 0 && checked > 0 ? 0 : 1;
}
