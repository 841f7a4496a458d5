// The answer's own headers: names compare case-insensitively, as on the wire.

#include "web/response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct HeaderCase {
    const char* name;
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
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value);
    }
}

TEST(Response, SettingAHeaderInAnotherCaseReplacesItInPlace) {
    web::Response response;
    response.set_header("Content-Type", "text/plain");
    response.set_header("Allow", "GET");
    response.set_header("content-type", "application/json");
    EXPECT_EQ(response.headers,
              (web::Pairs{{"content-type", "application/json"}, {"Allow", "GET"}}));
}

}  // namespace
