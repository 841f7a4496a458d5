// The request as handlers see it: its form, decoded once from its own body, and the answer a
// form beyond the limits gets.

#include "web/request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "web/http_error.hpp"

namespace {

// A copy would share the original's decoded file parts, which view into the original's body.
static_assert(!std::is_copy_constructible_v<web::Request>);
static_assert(!std::is_copy_assignable_v<web::Request>);
static_assert(std::is_nothrow_move_constructible_v<web::Request>);
static_assert(std::is_nothrow_move_assignable_v<web::Request>);

// Only the header and the raw body are filled in; form_limits keeps its defaults, so a test that
// needs others must set them before the first form() call.
web::Request form_request(std::string content_type, std::string body) {
    web::Request request;
    request.headers.emplace_back("content-type", std::move(content_type));
    request.body = std::move(body);
    return request;
}

// The filename makes this part a file rather than a field. Its content is the four bytes DATA: the
// line break before the closing delimiter belongs to the delimiter.
const std::string kUpload =
    "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nDATA\r\n--XyZ--";

TEST(Request, FilePartsViewIntoTheBodyOfTheRequestThatHoldsThem) {
    web::Request first = form_request("multipart/form-data; boundary=XyZ", kUpload);
    // Decoding before the move matters: the request now holds a part that views into its own body,
    // and the move must leave that view valid in the new owner.
    ASSERT_NE(first.form().file("f"), nullptr);

    web::Request moved = std::move(first);
    const web::FilePart* part = moved.form().file("f");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->content, "DATA");
    // Equal text could also come from a copy or from a view into the old body, so the addresses
    // are compared. DATA in capitals occurs once in the body, so find gives the part's own offset.
    EXPECT_EQ(part->content.data(), moved.body.data() + moved.body.find("DATA"));

    // The target has already decoded a form without parts. If assignment kept that result, the
    // lookup of f below would still give null.
    web::Request assigned = form_request("multipart/form-data; boundary=XyZ", "not a form");
    EXPECT_EQ(assigned.form().file("f"), nullptr);
    assigned = std::move(moved);
    part = assigned.form().file("f");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->content.data(), assigned.body.data() + assigned.body.find("DATA"));
}

TEST(Request, FormsBeyondTheLimitsAreAnsweredPayloadTooLarge) {
    // Each part's header line is 38 bytes long, which is beyond the limit of 20 in the second
    // case.
    const std::string two_parts =
        "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--";
    // A limit left out of the braces keeps its default. The last three cases show what raises no
    // error even under a tight limit: a multipart body in which no part is found, a pair with a
    // broken escape beside a good one, and a content type that is not a form.
    const struct {
        const char* content_type;
        std::string body;
        web::FormLimits limits;
        std::string description;  // empty: the form decodes, or is empty, without an error
    } cases[] = {
        {"multipart/form-data; boundary=XyZ",
         two_parts,
         {.max_parts = 1},
         "the multipart body has more than 1 parts"},
        {"multipart/form-data; boundary=XyZ",
         two_parts,
         {.max_part_header_bytes = 20},
         "a multipart part's header block exceeds 20 bytes"},
        {"application/x-www-form-urlencoded",
         "a=1&b=2",
         {.max_fields = 1},
         "the URL-encoded body has more than 1 fields"},
        {"multipart/form-data; boundary=XyZ", two_parts, {}, ""},
        {"multipart/form-data; boundary=XyZ", "not a form", {.max_parts = 0}, ""},
        {"application/x-www-form-urlencoded", "a=%zz&b=2", {.max_fields = 1}, ""},
        {"text/plain", "a=1&b=2", {.max_fields = 1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        web::Request request = form_request(c.content_type, c.body);
        request.form_limits = c.limits;
        try {
            const web::Form& form = request.form();
            // Reached only when form() did not throw, so a case that names an error fails here.
            EXPECT_EQ(c.description, "") << form.fields.size() << " fields";
        } catch (const web::HttpError& error) {
            EXPECT_EQ(error.status(), 413u);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

}  // namespace
