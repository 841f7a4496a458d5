// The inference endpoint over a real socket: exact answers for every form shape a client can
// send, the trace each request leaves, and the service staying up under failing decodes,
// hostile pictures, bursts and large uploads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/service_suite.hpp"

namespace {
using namespace testing_support;

using bodies::classification;
using bodies::detection;
using bodies::model_required;
using bodies::no_method;

// The header value and the bodies that form() builds must share this delimiter, or the server
// finds no parts. One table case pairs a complete body with another boundary on purpose and
// expects the answer for a missing model.
constexpr std::string_view boundary = "----InferenceBoundary7MA4YWxkTrZu0gW";
const std::string multipart_type = "multipart/form-data; boundary=" + std::string(boundary);

// The unset third member is what makes this a plain field. file() always sets it, even to an empty
// string, and the table relies on that difference: an image sent through text() is refused with
// 400, while one with filename "" is still decoded.
Part text(std::string name, std::string value) {
    return {std::move(name), std::move(value), std::nullopt};
}
Part file(std::string name, std::string content, std::string filename = "picture.png") {
    return {std::move(name), std::move(content), std::move(filename)};
}
std::string form(const std::vector<Part>& parts) { return multipart_body(parts, boundary); }

// The extension picks the codec. A failure throws instead of using a gtest ASSERT, which can only
// stand in a function returning void.
std::string encoded(const cv::Mat& picture, const std::string& extension) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, picture, bytes)) throw std::runtime_error("imencode failed");
    return {bytes.begin(), bytes.end()};
}

// The fixed seed gives the same pixels on every run. Noise also hardly compresses, which the large
// upload needs to keep its PNG near the raw pixel size.
cv::Mat noise(int rows, int cols, int type) {
    cv::Mat picture(rows, cols, type);
    cv::RNG rng(20240611);
    // The upper bound of a uniform fill is exclusive, so 256 lets 8-bit samples reach 255 and
    // 65536 lets 16-bit ones reach 65535.
    const double top = CV_MAT_DEPTH(type) == CV_16U ? 65536.0 : 256.0;
    rng.fill(picture, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(top));
    return picture;
}

// Small enough to keep the table fast, real enough for every decoder to accept.
const std::string& png() {
    // Encoded once, on the first call, then shared by every form that needs an ordinary picture.
    static const std::string bytes = encoded(noise(24, 32, CV_8UC3), ".png");
    return bytes;
}

// The CRC-32 that PNG chunks carry, worked bit by bit without a table, lowest bit first. The
// inputs here are 17 bytes long, so speed does not matter.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and
        // would flip the upper 24 bits of the register too.
        crc ^= static_cast<unsigned char>(c);
        // 0u - (crc & 1u) is a mask: all ones when the low bit is set, so the polynomial is mixed
        // in, and zero when it is clear, so only the shift remains.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose IHDR (with a valid CRC, so that the decoder believes it) claims a size the
// compressed data comes nowhere near.
std::string png_claiming(std::uint32_t width, std::uint32_t height, int type) {
    // Only the size fields are rewritten below. Encoding with the requested type leaves the
    // channels and bit depth in the header true to it, so the claimed matrix has the intended
    // bytes per pixel.
    std::string bytes = encoded(noise(16, 16, type), ".png");
    // PNG stores integers with the highest byte first: 8193 (0x2001) is written as 00 00 20 01.
    auto put = [&bytes](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<std::size_t>(i)] =
                static_cast<char>((value >> (24 - 8 * i)) & 0xFFu);
        }
    };
    // Signature (8), IHDR length (4), then "IHDR", width, height, five one-byte fields, CRC.
    put(16, width);
    put(20, height);
    // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12,
    // ending just before the CRC at 29. It has to be computed after both sizes are in place.
    put(29, crc32(std::string_view(bytes).substr(12, 17)));
    return bytes;
}

// Standard error into a file for as long as it lives: the trace of an unexpected failure goes
// there, not to the console.
class StderrCapture {
public:
    // The dup must happen before descriptor 2 is redirected, since it is the only way back to the
    // original stream. Redirecting the descriptor, not a C++ stream, also catches what other
    // threads of this process write to it.
    StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
        if (file_ == nullptr || saved_ < 0) throw std::runtime_error("cannot capture stderr");
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    // Standard error is put back first, so that descriptor 2 never refers to a closed file.
    // Closing the stream then also deletes the temporary file.
    ~StderrCapture() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    // A copy would restore and close the same descriptors a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far. It can be called repeatedly while the capture goes on, so callers
    // can note a length and later look only past it.
    std::string text() const {
        struct stat info {};
        ::fstat(::fileno(file_), &info);
        std::string out(static_cast<std::size_t>(info.st_size), '\0');
        // Descriptor 2 shares its file offset with file_, so an ordinary seek and read would move
        // the place where the next write lands. pread leaves the offset alone.
        auto n = ::pread(::fileno(file_), out.data(), out.size(), 0);
        // An error (-1) or an empty file gives an empty string, and a short read drops the unread
        // zero bytes.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    std::FILE* file_;
    int saved_;
};

// gtest builds a new fixture for each test, so every test starts with its own captured console.
// Tests that inspect the trace note the record count before a request and pass it to trace_since()
// afterwards.
class InferenceApi : public ServiceSuite {
protected:
    // The messages of the one request begun after `from` records, up to its end record.
    std::vector<std::string> trace_since(std::size_t from) const {
        // Records still carry their newline while messages do not, hence the two different endings
        // looked for in this method. The same index is used for both lists, so it counts on one
        // message per record.
        auto ends = [from](const std::vector<std::string>& records) {
            return std::any_of(
                records.begin() + static_cast<std::ptrdiff_t>(from), records.end(),
                [](const std::string& record) { return record.ends_with(") - end\n"); });
        };
        // The answer may reach the client before the end record is written, so this waits for it.
        // If it never comes, the empty result fails the caller's check on the trace length.
        if (!console_.wait_until(ends)) return {};
        auto messages = console_.messages();
        auto end =
            std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                         [](const std::string& message) { return message.ends_with(") - end"); });
        // The range is half open, so end + 1 keeps the end record itself. The wait above has seen
        // that record arrive.
        return {messages.begin() + static_cast<std::ptrdiff_t>(from), end + 1};
    }

    // A complete upload on the ordinary path, run after a failure: it shows that the service still
    // accepts, decodes and answers, not merely that the process is running.
    void expect_detection_still_served() const {
        Answer next =
            fetch(port(), post_request("/api/DET", multipart_type,
                                       form({text("model_id", "1"), file("image", png())})));
        EXPECT_EQ(next.status, 200u);
        EXPECT_EQ(next.body, detection);
    }

    CapturedConsole console_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "  | " + line + "\n";
    return out;
}

// Whether `wanted` appear in `trace` as whole messages, in this order.
bool in_order(const std::vector<std::string>& trace, const std::vector<std::string>& wanted) {
    // Index of the next message to find. Others may stand between: for wanted {A, B}, the trace
    // {A, x, B} takes it 0, 1, 1, 2 and passes, while {B, A} stops at 1 and fails. An empty wanted
    // list passes.
    std::size_t next = 0;
    for (const auto& message : trace) {
        if (next < wanted.size() && message == wanted[next]) ++next;
    }
    return next == wanted.size();
}

bool any_starts_with(const std::vector<std::string>& trace, std::string_view prefix) {
    for (const auto& message : trace) {
        if (message.starts_with(prefix)) return true;
    }
    return false;
}

// The table fills this by position, so the order of the fields matters. For an error page answer
// stays empty and is not compared.
struct FormCase {
    const char* label;
    std::string target;
    std::string content_type;
    std::string body;
    unsigned status;
    std::string answer;            // the exact body of a 200; error pages are checked generically
    std::vector<std::string> log;  // console messages the request must leave, in this order
};

TEST_F(InferenceApi, FormsGetTheirExactAnswers) {
    const std::string jpeg = encoded(noise(24, 32, CV_8UC3), ".jpg");
    const std::string png16 = encoded(noise(24, 32, CV_16UC4), ".png");
    const std::string complete = form({text("model_id", "1"), file("image", png())});
    // rfind lands on the last delimiter, the closing one, and the cut removes it with all that
    // follows. The parts before it are intact, yet the expected answer is the one for a missing
    // model.
    const std::string without_close =
        complete.substr(0, complete.rfind("--" + std::string(boundary)));
    // The cases pin the order of the checks. A missing model_id is answered first, with 200, even
    // if the image is missing or the method unknown; then a missing image part gives 400, again
    // before the method matters; an image part with no bytes gives 500. Words in place of a
    // picture still get a normal detection, so only emptiness fails here.
    const std::vector<FormCase> cases = {
        {"CLS",
         "/api/CLS",
         multipart_type,
         form({text("model_id", "1"), file("image", png())}),
         200,
         classification,
         {"model_id: 1"}},
        {"DET", "/api/DET", multipart_type, complete, 200, detection, {"model_id: 1"}},
        {"method is case-sensitive", "/api/cls", multipart_type, complete, 200, no_method, {}},
        {"status is no inference method",
         "/api/status",
         multipart_type,
         complete,
         200,
         no_method,
         {}},
        {"16-bit RGBA PNG",
         "/api/CLS",
         multipart_type,
         form({text("model_id", "m"), file("image", png16)}),
         200,
         classification,
         {}},
        {"JPEG",
         "/api/DET",
         multipart_type,
         form({text("model_id", "m"), file("image", jpeg, "p.jpg")}),
         200,
         detection,
         {}},
        {"file part before the field",
         "/api/CLS",
         multipart_type,
         form({file("image", png()), text("model_id", "1")}),
         200,
         classification,
         {}},
        {"empty filename still makes a file part",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), file("image", png(), "")}),
         200,
         detection,
         {}},
        {"text file as image decodes to nothing",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), file("image", "just some words\n", "notes.txt")}),
         200,
         detection,
         {}},
        {"a text field named image is skipped for the file part",
         "/api/CLS",
         multipart_type,
         form({text("model_id", "1"), text("image", "x"), file("image", png())}),
         200,
         classification,
         {}},
        {"second image part is ignored",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), file("image", png()), file("image", "")}),
         200,
         detection,
         {}},
        {"repeated model_id: first counts",
         "/api/CLS",
         multipart_type,
         form({text("model_id", "first"), text("model_id", "second"), file("image", png())}),
         200,
         classification,
         {"model_id: first"}},
        {"empty model_id counts as present",
         "/api/CLS",
         multipart_type,
         form({text("model_id", ""), file("image", png())}),
         200,
         classification,
         {"model_id: "}},
        {"empty model_id, unknown method",
         "/api/x",
         multipart_type,
         form({text("model_id", ""), file("image", png())}),
         200,
         no_method,
         {"model_id: "}},
        {"invalid UTF-8 in model_id",
         "/api/CLS",
         multipart_type,
         form({text("model_id",
                    "ab\xff"
                    "c"),
               file("image", png())}),
         200,
         classification,
         {"model_id: ab\xEF\xBF\xBD"
          "c"}},

        {"no model and no image",
         "/api/DET",
         multipart_type,
         form({text("other", "1")}),
         200,
         model_required,
         {"model_id: None", "model_id is not set"}},
        {"model_id only in the query",
         "/api/DET?model_id=1",
         multipart_type,
         form({file("image", png())}),
         200,
         model_required,
         {"model_id: None", "model_id is not set"}},
        {"model_id as a file part",
         "/api/DET",
         multipart_type,
         form({file("model_id", "1", "id.txt"), file("image", png())}),
         200,
         model_required,
         {"model_id: None"}},
        {"model_id required before the method is looked at",
         "/api/nothing",
         multipart_type,
         form({file("image", png())}),
         200,
         model_required,
         {}},
        {"multipart without its closing delimiter",
         "/api/DET",
         multipart_type,
         without_close,
         200,
         model_required,
         {"model_id: None"}},
        {"boundary parameter that does not match",
         "/api/DET",
         "multipart/form-data; boundary=somethingelse",
         complete,
         200,
         model_required,
         {"model_id: None"}},
        {"JSON body",
         "/api/DET",
         "application/json",
         "{\"model_id\": 3}",
         200,
         model_required,
         {"model_id: None", "model_id is not set"}},

        {"no image part",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1")}),
         400,
         "",
         {"model_id: 1"}},
        {"image as a text field",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), text("image", png())}),
         400,
         "",
         {}},
        {"image looked at before the method",
         "/api/status",
         multipart_type,
         form({text("model_id", "1")}),
         400,
         "",
         {}},
        {"URL-encoded form has no file part",
         "/api/CLS",
         "application/x-www-form-urlencoded",
         "model_id=7&image=abc",
         400,
         "",
         {"model_id: 7"}},

        {"empty image file",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), file("image", "")}),
         500,
         "",
         {"model_id: 1"}},
        {"empty filename and no content",
         "/api/CLS",
         multipart_type,
         form({text("model_id", "1"), file("image", "", "")}),
         500,
         "",
         {}},
        {"first image part empty",
         "/api/DET",
         multipart_type,
         form({text("model_id", "1"), file("image", ""), file("image", png())}),
         500,
         "",
         {}},
    };

    // One capture serves the whole table, so its text accumulates and each case needs its own
    // starting offset.
    StderrCapture stderr_capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both marks are taken before the request is sent, so that what earlier cases left cannot
        // satisfy this one. It works because trace_since() waited for the previous request's end
        // record before the loop moved on.
        const std::size_t records_before = console_.records().size();
        const std::size_t stderr_before = stderr_capture.text().size();

        Answer answer = fetch(port(), post_request(c.target, c.content_type, c.body));
        // A wrong status ends the whole test, since the checks that follow depend on it.
        ASSERT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, c.answer);
            EXPECT_EQ(answer.header("content-type"), "application/json");
        } else {
            EXPECT_EQ(answer.reason, c.status == 400 ? "BAD REQUEST" : "INTERNAL SERVER ERROR");
            EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
            EXPECT_NE(answer.body.find("<title>" + std::to_string(c.status)), std::string::npos);
        }
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));

        // Traces and error reports show the path without its query: "/api/DET?model_id=1" becomes
        // "/api/DET". With no '?' find gives npos and substr keeps the whole target.
        const std::string path = c.target.substr(0, c.target.find('?'));
        auto trace = trace_since(records_before);
        // This must be an ASSERT: a timed-out wait gives an empty trace, and front() on that would
        // be undefined.
        ASSERT_GE(trace.size(), 4u) << joined(console_.messages());
        EXPECT_NE(trace.front().find("-> POST(" + path + ") - start"), std::string::npos)
            << joined(trace);
        EXPECT_TRUE(in_order(trace, c.log)) << joined(trace);
        // Checked for every case, including those whose log list is empty and so prove nothing
        // through in_order().
        EXPECT_TRUE(any_starts_with(trace, "model_id: ")) << joined(trace);
        if (c.status == 400) {
            EXPECT_TRUE(any_starts_with(trace, "400 Bad Request: ")) << joined(trace);
        }
        if (c.status == 500) {
            EXPECT_TRUE(any_starts_with(trace, "500 Internal Server Error")) << joined(trace);
            // The search starts at this case's offset, because several failing cases use the same
            // path and an older report would match.
            EXPECT_NE(stderr_capture.text().find(path + " [POST]", stderr_before),
                      std::string::npos)
                << stderr_capture.text().substr(stderr_before);
        }
        if (c.answer == model_required) {
            // Nothing past the missing model is looked at.
            EXPECT_FALSE(any_starts_with(trace, "400 ")) << joined(trace);
        }
    }
}

// Reads the response as raw text, which fixes the exact status line and the spelling of the header
// names.
TEST_F(InferenceApi, FailedDecodeAnswers500AndTheServiceLivesOn) {
    StderrCapture stderr_capture;
    Client client(port());
    client.send(
        post_request("/api/DET", multipart_type, form({text("model_id", "1"), file("image", "")})));
    const std::string raw = client.read_all();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 500 INTERNAL SERVER ERROR\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << raw;
    EXPECT_NE(stderr_capture.text().find("/api/DET [POST]"), std::string::npos)
        << stderr_capture.text();
    expect_detection_still_served();
}

struct HostilePicture {
    const char* label;
    std::uint32_t width;
    std::uint32_t height;
    int type;
};

// A header alone must not make the service reserve what it claims: pictures whose decoded
// matrix would pass the budget of a picture, by a little or by far, are refused from their
// header with 500, and the service goes on.
TEST_F(InferenceApi, PictureClaimingAHugeSizeIsRefusedPromptly) {
    // The last two stay below OpenCV's default limit of 2^30 pixels, so the byte budget has to
    // stop them: 32768 x 32767 is 1,073,709,056 pixels. The third needs 8193 x 8192 x 4 =
    // 268,468,224 bytes, only 32,768 more than 256 MiB.
    const HostilePicture pictures[] = {
        {"100000 x 100000, beyond the decoder's pixel limit", 100000, 100000, CV_8UC3},
        {"32768 x 32767 16-bit RGBA (8 GiB)", 32768, 32767, CV_16UC4},
        {"8193 x 8192 RGBA8, one column beyond 256 MiB", 8193, 8192, CV_8UC4},
    };
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.label);
        // A new capture for each picture, so the message looked for below can only come from this
        // one.
        StderrCapture stderr_capture;
        const std::string bytes = png_claiming(picture.width, picture.height, picture.type);
        Answer answer =
            fetch(port(), post_request("/api/DET", multipart_type,
                                       form({text("model_id", "1"), file("image", bytes)})));
        EXPECT_EQ(answer.status, 500u) << answer.body;
        // Status 500 alone would also fit a decoder that tried and failed; the message shows that
        // the size was the reason.
        EXPECT_NE(stderr_capture.text().find("more than 256 MiB"), std::string::npos)
            << stderr_capture.text();
        expect_detection_still_served();
    }
}

TEST_F(InferenceApi, BurstOfSimultaneousUploadsAllGetTheDetection) {
    constexpr std::size_t uploads = 32;
    const std::string request = post_request(
        "/api/DET", multipart_type,
        form({text("model_id", "1"), file("image", encoded(noise(480, 640, CV_8UC3), ".png"))}));
    // Sized before any thread starts, so the vectors never reallocate and each thread writes only
    // its own element without a lock.
    std::vector<Answer> answers(uploads);
    std::vector<std::string> failures(uploads);
    // Each thread connects first and then waits here, so the uploads are sent together once all 32
    // connections are open.
    std::latch ready(static_cast<std::ptrdiff_t>(uploads));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < uploads; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([&, i] {
            try {
                Client client(port());
                ready.arrive_and_wait();
                client.send(request);
                answers[i] = client.read();
            } catch (const std::exception& failure) {
                // An exception leaving a thread would terminate the whole test program, so its
                // text is kept and checked after the join.
                failures[i] = failure.what();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < uploads; ++i) {
        EXPECT_EQ(failures[i], "") << "upload " << i;
        EXPECT_EQ(answers[i].status, 200u) << "upload " << i;
        EXPECT_EQ(answers[i].body, detection) << "upload " << i;
    }
}

TEST_F(InferenceApi, LargeUploadAfterContinueIsDecoded) {
    // 2600 x 2600 x 3 is 20,280,000 bytes of raw pixels, just enough to pass the size check below
    // if the PNG does not shrink.
    cv::Mat big = noise(2600, 2600, CV_8UC3);
    std::vector<uchar> packed;
    ASSERT_TRUE(cv::imencode(".png", big, packed, {cv::IMWRITE_PNG_COMPRESSION, 1}));
    const std::string body =
        form({text("model_id", "1"), file("image", std::string(packed.begin(), packed.end()))});
    // Guards the test itself: should the picture ever compress well, this would no longer be a
    // large upload.
    ASSERT_GT(body.size(), 20'000'000u);

    Client client(port());
    // Written by hand because the headers must go out alone: the body is held back until the
    // server has answered 100.
    client.send("POST /api/DET HTTP/1.1\r\nHost: test\r\nConnection: close\r\nContent-Type: " +
                multipart_type + "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nExpect: 100-continue\r\n\r\n");
    Answer interim = client.read();
    ASSERT_EQ(interim.status, 100u);
    client.send(body);
    // The second response on the same connection, the final one after the interim 100.
    Answer answer = client.read();
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, detection);
}

}  // namespace
