#include "tracing/request_hooks.hpp"

#include <charconv>
#include <chrono>
#include <string>

#include "shell/console/console_log.hpp"
#include "shell/console/printable.hpp"
#include "tracing/log_notation.hpp"
#include "web/ascii.hpp"
#include "web/http_error.hpp"

namespace tracing {
namespace {

using WallClock = web::Request::Clock;

// "[address:port] -> METHOD(path)": how a request's records name it.
template <class Out>
void append_exchange_name(Out& out, const web::Request& request) {
    out.append("[");
    console::append_printable(out, request.remote_addr);
    char port[8];
    const auto printed = std::to_chars(port, port + sizeof port, request.remote_port);
    out.append(":");
    out.append(std::string_view(port, static_cast<std::size_t>(printed.ptr - port)));
    out.append("] -> ");
    console::append_printable(out, request.method);
    out.append("(");
    console::append_printable(out, request.path);
    out.append(")");
}

// A request's start and end records name it alike, and both hooks run on one thread, one
// after the other: the name is written once, and the end record of that same request takes it.
struct ExchangeName {
    const web::Request* of = nullptr;
    std::string text;
};

ExchangeName& exchange_name() {
    thread_local ExchangeName name;
    return name;
}

// A long path's name does not stay with the thread.
constexpr std::size_t kept_name_bytes = 4096;

// application/json, or application/<anything>+json; in any case, as media types are.
bool is_json_media_type(std::string_view type) {
    if (web::ascii::iequals(type, "application/json")) return true;
    constexpr std::string_view prefix = "application/";
    constexpr std::string_view suffix = "+json";
    return type.size() > prefix.size() + suffix.size() - 1 &&
           web::ascii::iequals(type.substr(0, prefix.size()), prefix) &&
           web::ascii::iequals(type.substr(type.size() - suffix.size()), suffix);
}

}  // namespace

std::optional<JsonText> json_text(const web::Request& request) {
    if (!is_json_media_type(request.media_type_as_sent())) return std::nullopt;
    return JsonText::parse(request.body);
}

}  // namespace tracing

void before_request_func(web::Request& request) {
    using namespace tracing;
    // Taken first, so that the completion records can still time a request whose start record
    // could not be composed.
    const WallClock::time_point received = WallClock::now();
    request.received = received;
    // Until its start record is written, this request's name is not the one kept.
    ExchangeName& name = exchange_name();
    name.of = nullptr;

    name.text.clear();
    append_exchange_name(name.text, request);
    // Handling proper begins once the start record is written.
    const auto begin_handling = [&] {
        name.of = &request;
        request.started = WallClock::now();
    };

    // Neither body nor query (a health check, most GETs): there is nothing to decode, and every
    // field of the record is the empty one. Not for a JSON type, whose empty body is refused.
    if (request.body.empty() && request.query.empty() &&
        !is_json_media_type(request.media_type_as_sent())) {
        console::current().write(
            console::Composed([&](console::RecordText& out) {
                out.append(name.text);
                out.append(" - start\ndata: b''\nform: {}\nvalues: query={} form={}\njson: ");
                out.append(console::null_marker);
            }),
            received);
        return begin_handling();
    }

    // Everything that can fail (decoding, parsing, allocating) is done before the record begins:
    // the record is then written straight to the console, bodies and fields whole but never
    // copied, and nothing of it is written if any of this fails.
    const web::Form& form = request.form();
    const FieldGroups fields(form.fields);
    const FieldGroups query(request.query);
    const std::optional<JsonText> json = json_text(request);
    const std::string_view data =
        request.has_form_media_type() ? std::string_view() : std::string_view(request.body);

    const auto start_record = [&](console::RecordText& out) {
        out.append(name.text);
        out.append(" - start\ndata: ");
        console::append_byte_literal(out, data);
        out.append("\nform: ");
        fields.render(out);
        out.append("\nvalues: query=");
        query.render(out);
        out.append(" form=");
        fields.render(out);
        out.append("\njson: ");
        if (json && !json->is_null()) {
            json->render(out);
        } else {
            out.append(console::null_marker);
        }
    };
    // Stamped with the moment of arrival: no second reading of the clock.
    console::current().write(console::Composed(start_record), received);
    begin_handling();
}

web::Response after_request_func(web::Request& request, web::Response response) {
    using namespace tracing;
    const auto now = WallClock::now();
    // The three records leave in one write, stamped with the moment the elapsed time ends at:
    // they follow each other at once anyway.
    console::RecordBatch batch(console::current(), now);
    const auto start = request.started ? request.started : request.received;
    const std::chrono::nanoseconds elapsed =
        start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start)
              : std::chrono::nanoseconds{0};

    // Each record is produced straight into the batch: no string of its own.
    const std::string elapsed_text = format_elapsed(elapsed);
    batch.write(console::Composed([&](console::RecordText& out) {
        out.append("Completed in ");
        out.append(elapsed_text);
        out.append(" secs");
    }));
    batch.write(console::Bytes{response.body});
    ExchangeName& name = exchange_name();
    const bool named = name.of == &request;
    batch.write(console::Composed([&](console::RecordText& out) {
        if (named) {
            out.append(name.text);
        } else {
            append_exchange_name(out, request);
        }
        out.append(" - end");
    }));
    batch.deliver();
    name.of = nullptr;
    if (name.text.capacity() > kept_name_bytes) std::string().swap(name.text);
    return response;
}
