// Uploads made to hurt the service, through the real server: formats kept away from the
// decoder get the normal answer (and make no connection and leave no file), pictures whose
// header claims more than the budgets are refused with 500 before a decoder runs, and decodes
// that find no room in the budget wait for it or are answered 503 with Retry-After.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/image_decoder.hpp"
#include "api/picture_header.hpp"
#include "support/eventually.hpp"
#include "support/picture_fixtures.hpp"
#include "support/work_fixtures.hpp"
#include "support/service_suite.hpp"

namespace {
using namespace testing_support;
using namespace testing_support::pictures;

constexpr std::string_view boundary = "----HostileBoundary0b7dd3c5";
constexpr std::string_view opencv_temp_prefix = "__opencv_temp.";

std::string upload(const std::string& picture, std::string_view path = "/api/DET") {
    return post_request(path, "multipart/form-data; boundary=" + std::string(boundary),
                        multipart_body({{"model_id", "1", std::nullopt},
                                        {"image", picture, std::string("picture")}},
                                       boundary));
}

// A TCP listener on 127.0.0.1 that counts the connections made to it and closes each at once.
class CountingListener {
public:
    CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 50) > 0) accept_waiting();
            }
        });
    }
    ~CountingListener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    CountingListener(const CountingListener&) = delete;
    CountingListener& operator=(const CountingListener&) = delete;

    unsigned short port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Those still waiting to be accepted count too: a connection made is never missed.
    int connections() {
        accept_waiting();
        return connections_;
    }

private:
    void accept_waiting() {
        for (int peer; (peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ++connections_;
            ::close(peer);
        }
    }

    int fd_;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Every file created in /tmp while it lives whose name is OpenCV's temporary file name
// (decoders that cannot read from memory are fed the upload through such a file).
class TemporaryFileWatch {
public:
    TemporaryFileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, "/tmp", IN_CREATE | IN_MOVED_TO) < 0) {
            throw std::runtime_error("cannot watch /tmp");
        }
    }
    ~TemporaryFileWatch() { ::close(fd_); }
    TemporaryFileWatch(const TemporaryFileWatch&) = delete;
    TemporaryFileWatch& operator=(const TemporaryFileWatch&) = delete;

    // The names seen since the last call.
    std::vector<std::string> created() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? std::string(event->name) : "";
                if (name.starts_with(opencv_temp_prefix)) names.push_back(name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

private:
    int fd_;
};

std::set<std::string> opencv_temporary_files() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(opencv_temp_prefix)) names.insert(name);
    }
    return names;
}

std::uint64_t vm_kib(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::stoull(line.substr(key.size() + 1));
        }
    }
    return 0;
}

std::string real_png() {
    std::vector<uchar> bytes;
    cv::Mat picture(48, 64, CV_8UC3, cv::Scalar(10, 200, 30));
    if (!cv::imencode(".png", picture, bytes)) throw std::runtime_error("imencode failed");
    return {bytes.begin(), bytes.end()};
}

// Some of these reach GDAL, whose HTTP client would honour a proxy from the environment.
void keep_loopback_direct() {
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
}

class HostileUploads : public ServiceSuite {
protected:
    static void SetUpTestSuite() {
        keep_loopback_direct();
        ServiceSuite::SetUpTestSuite();
    }
    static void TearDownTestSuite() { ServiceSuite::TearDownTestSuite(); }

    void expect_detection(const Answer& answer) const {
        EXPECT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.body, bodies::detection);
    }
};

struct HostileCase {
    const char* label;
    std::string picture;
    unsigned status;  // 200: the normal answer, as for bytes in no known format
};

TEST_F(HostileUploads, EachGetsItsDocumentedAnswerWithoutConnectionsFilesOrMemory) {
    CountingListener listener;
    TemporaryFileWatch watch;
    const std::set<std::string> files_before = opencv_temporary_files();
    const std::uint64_t resident_at_start = vm_kib("VmRSS");

    const std::vector<HostileCase> cases = {
        // Formats kept away from the decoder: bytes in no format it knows.
        {"NITF VRT naming a URL on a local listener", nitf_vrt_url(listener.url("/ssrf.tif")), 200},
        {"NITF VRT naming /etc/passwd", nitf_vrt_raw_file("/etc/passwd"), 200},
        {"Radiance HDR claiming 100000 square", radiance_hdr(100000, 100000), 200},
        {"Radiance HDR of 2 x 2", radiance_hdr(2, 2), 200},
        {"PFM claiming 100000 square", pfm(100000, 100000), 200},
        {"PFM of 2 x 2", pfm(2, 2), 200},
        {"OpenEXR claiming 100000 square", openexr(100000, 100000), 200},
        {"OpenEXR of 4 x 4", openexr(4, 4), 200},
        {"DICOM", dicom(), 200},
        {"Sun raster claiming 100000 square", sun_raster(100000, 100000), 200},
        {"Sun raster of 4 x 4", sun_raster(4, 4), 200},
        {"JPEG 2000", jpeg2000(), 200},
        {"BigTIFF", std::string("II+\0\x08\0\0\0", 8) + std::string(64, '\0'), 200},
        {"TIFF in JBIG", tiff(false, {{256, 10}, {257, 10}, {259, 34661}, {262, 0}}), 200},
        {"PNG carrying DICOM's mark", with_mark_at(real_png(), "DICM", 128), 200},
        // Headers claiming more than a picture may take: refused before any decoder runs.
        {"WebP lossless RGBA 16383 square", webp_lossless(16383, 16383, true), 500},
        {"TIFF 1-bit deflated 32768 square",
         tiff(false, {{256, 32768}, {257, 32768}, {258, 1}, {259, 8}, {262, 0}}), 500},
        {"TIFF 8-bit deflated 32768 x 16384",
         tiff(false, {{256, 32768}, {257, 16384}, {258, 8}, {259, 8}, {262, 1}, {278, 8}}), 500},
        {"TIFF of 64 pixels in a strip of 4 million rows",
         tiff(false, {{256, 64}, {257, 1}, {258, 8}, {262, 1}, {278, 4000000}}), 500},
        {"JPEG baseline header claiming 32768 square", jpeg(32768, 32768, "\x11"), 500},
        {"JPEG progressive 16384 square BGR", jpeg(16384, 16384, "\x11\x11\x11", 0xC2, 3), 500},
        {"PNG RGBA8 16384 square", png(16384, 16384, 8, 6), 500},
        {"BMP RLE8 16384 square", bmp(16384, 16384, 8, 1), 500},
        {"PAM RGBA 16-bit 30000 square", pam(30000, 30000, 4, 65535), 500},
        {"PBM 100000 square", std::string("P4\n100000 100000\n"), 500},
        // Pictures within the budgets whose decode would take far more work than their size.
        {"JPEG of 4096 x 4096 and 2,000 refinement scans (78 KB)",
         refinement_scan_jpeg(4096, 4096, 2000), 500},
        {"TIFF of 100,000 one-row strips (200 KB)", many_strip_tiff(2, 100000), 500},
        // Within the budgets but without data: the decoder reads nothing.
        {"PNG header of 100 x 100 and no data", png(100, 100, 8, 2), 200},
        {"a real PNG", real_png(), 200},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer = fetch(port(), upload(c.picture));
        if (c.status == 200) {
            expect_detection(answer);
        } else {
            EXPECT_EQ(answer.status, c.status) << answer.body;
            EXPECT_EQ(answer.reason, "INTERNAL SERVER ERROR");
        }
        EXPECT_EQ(listener.connections(), 0);
        EXPECT_EQ(watch.created(), std::vector<std::string>{});
    }
    EXPECT_EQ(opencv_temporary_files(), files_before);
    EXPECT_EQ(api::decoding_budget().charged_bytes(), 0u);
    // Every bomb was refused from its header: the peak stays far below what any would cost.
    EXPECT_LT(vm_kib("VmHWM"), resident_at_start + 320 * 1024)
        << "resident at start " << resident_at_start << " KiB";
}

// The watches above see what they look for: OpenCV fed a Radiance picture directly writes its
// temporary file, GDAL fed the VRT document connects to the listener it names, and one naming a
// file hands out its bytes.
TEST_F(HostileUploads, TheFixturesAreRealAttacksOnTheBareDecoder) {
    TemporaryFileWatch watch;
    const std::string hdr = radiance_hdr(2, 2);
    (void)cv::imdecode(std::vector<uchar>(hdr.begin(), hdr.end()), cv::IMREAD_UNCHANGED);
    EXPECT_FALSE(watch.created().empty());
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "OpenCV's GDAL decoder leaks, which the sanitizer build would report";
#else
    CountingListener listener;
    const std::string vrt = nitf_vrt_url(listener.url("/ssrf.tif"));
    try {
        (void)cv::imdecode(std::vector<uchar>(vrt.begin(), vrt.end()), cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
        // Whether GDAL's failure is raised or swallowed, the connection came first.
    }
    EXPECT_GT(listener.connections(), 0);

    // And a raw band naming a file hands the file's bytes out as pixels.
    const std::string passwd = nitf_vrt_raw_file("/etc/passwd");
    const cv::Mat leaked =
        cv::imdecode(std::vector<uchar>(passwd.begin(), passwd.end()), cv::IMREAD_UNCHANGED);
    std::ifstream file("/etc/passwd", std::ios::binary);
    std::string first(64, '\0');
    file.read(first.data(), 64);
    ASSERT_EQ(leaked.total(), 64u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(leaked.data), 64), first);
#endif
}

// A header our reader cannot read is never decoded, even where the codec would read on: here
// a JPEG with one stray byte after its quantisation tables, which libjpeg skips with a warning
// while our reader stops there. Decoded, it would have been charged nothing it was checked for.
TEST(UnreadableHeaders, AreNotDecodedEvenWhereTheCodecWould) {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 30)), encoded));
    const std::string intact(encoded.begin(), encoded.end());
    const std::size_t dqt = intact.find("\xFF\xDB");
    ASSERT_NE(dqt, std::string::npos);
    const std::size_t dqt_end = dqt + 2 + (static_cast<unsigned char>(intact[dqt + 2]) << 8 |
                                           static_cast<unsigned char>(intact[dqt + 3]));
    std::string damaged = intact;
    damaged.insert(dqt_end, 1, '\x00');

    const auto codec = [](const std::string& bytes) {
        return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
    };
    ASSERT_FALSE(codec(damaged).empty()) << "the codec reads past the stray byte";
    EXPECT_EQ(api::read_jpeg_header(damaged).status, api::HeaderStatus::unreadable);
    EXPECT_TRUE(api::decode_image(damaged).empty());
    EXPECT_EQ(api::decode_image(intact).size(), cv::Size(64, 48));
    EXPECT_EQ(api::decoding_budget().charged_bytes(), 0u);
}

TEST_F(HostileUploads, ADecodeWithoutRoomInTheBudgetIsAnswered503WithRetryAfter) {
    std::optional<api::DecodeBudget::Charge> everything =
        api::decoding_budget().reserve(api::decoding_budget().total_bytes());
    ASSERT_TRUE(everything.has_value());
    const Answer refused = fetch(port(), upload(real_png()));
    EXPECT_EQ(refused.status, 503u) << refused.body;
    EXPECT_EQ(refused.reason, "SERVICE UNAVAILABLE");
    EXPECT_EQ(refused.header("retry-after"), api::retry_after_seconds);
    everything.reset();
    // Uploads in no accepted format are never charged, so the budget never turns them away.
    expect_detection(fetch(port(), upload(real_png())));
}

TEST_F(HostileUploads, ADecodeWaitsForRoomAndIsThenServed) {
    std::optional<api::DecodeBudget::Charge> everything =
        api::decoding_budget().reserve(api::decoding_budget().total_bytes());
    ASSERT_TRUE(everything.has_value());
    // Bytes in no accepted format are answered at once, budget or not.
    expect_detection(fetch(port(), upload(radiance_hdr(2, 2))));
    auto waiting =
        std::async(std::launch::async, [&] { return fetch(port(), upload(real_png())); });
    ASSERT_TRUE(eventually([] { return api::decoding_budget().waiting() != 0; }));
    ASSERT_EQ(api::decoding_budget().waiting(), 1u);
    everything.reset();
    expect_detection(waiting.get());
}

}  // namespace
