// The answer's own headers: names compare case-insensitively, as on the wire; and reports to
// standard error, which leave in one piece.

#include "web/response.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "web/standard_error.hpp"

namespace {

struct HeaderCase {
    const char* name;
    // nullopt: the lookup must find nothing, as for Content-Typ, which is only a prefix of a
    // header that is set.
    std::optional<std::string> value;
};

TEST(Response, LooksUpHeadersWhateverTheirCase) {
    web::Response response;
    response.set_header("Content-Type", "application/json");
    response.set_header("Allow", "GET");
    const HeaderCase cases[] = {
        {"Content-Type", "application/json"}, {"content-type", "application/json"},
        {"CONTENT-TYPE", "application/json"}, {"allow", "GET"},
        {"Content-Length", std::nullopt},     {"Content-Typ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = response.header(c.name);
        // The found value is turned into an optional string so that both sides have one type and
        // an absent header compares equal to nullopt.
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

TEST(Response, ALiteralContentTypeIsFoundUnlessAHeaderTakesItsPlace) {
    web::Response response;
    // The literal is kept apart from the headers list, yet header() answers with it for as long as
    // the list has no entry of that name.
    response.content_type = "application/json";
    EXPECT_EQ(response.header("content-TYPE"), "application/json");
    EXPECT_EQ(response.header("Allow"), std::nullopt);
    response.set_header("Content-Type", "text/plain");
    EXPECT_EQ(response.header("content-type"), "text/plain");
}

TEST(Response, SettingAHeaderInAnotherCaseReplacesItInPlace) {
    web::Response response;
    response.set_header("Content-Type", "text/plain");
    response.set_header("Allow", "GET");
    response.set_header("content-type", "application/json");
    // Pairs compare by order and exact spelling: the new entry keeps the first place but takes the
    // new name's case. Removing and appending would put Allow first.
    EXPECT_EQ(response.headers,
              (web::Pairs{{"content-type", "application/json"}, {"Allow", "GET"}}));
}

}  // namespace

namespace {

// Standard error gets a report's pieces as one line, empty pieces and all, in one write.
TEST(StandardError, GetsTheReportsPiecesAsOneLine) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/brelvo-stderr-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    // Kept so that standard error can be restored before the checks run; a failure is then
    // reported to the real one and not into the file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    const std::string large(100000, 'x');
    web::write_to_stderr({"first: ", "", large, "\n"});
    web::write_to_stderr({"second\n"});
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The expected text is 7 + 100000 + 1 + 7 = 100015 bytes. The buffer holds 100064, so surplus
    // output of up to 49 bytes would show up in full.
    std::string written(large.size() + 64, '\0');
    // The duplicated descriptor shares its file offset, which the writes have moved to the end; a
    // plain read would return nothing, while pread starts at 0.
    const auto length = ::pread(file, written.data(), written.size(), 0);
    ::close(file);
    // A failed read gives -1, which would become a huge size; it is turned into an empty string,
    // and the comparison fails.
    written.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    EXPECT_EQ(written, "first: " + large + "\nsecond\n");
}

}  // namespace
