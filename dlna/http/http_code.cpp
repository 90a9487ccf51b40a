/*
 * Turns a status code into its reason phrase by two table lookups: the hundreds digit picks a
 * class and the last two digits an entry in it. The tables are constant and hold string literals,
 * so callers get a pointer they must not free.
 */
#include "dlna/http/http_code.h"

#include <array>
#include <span>

#include "peer/log_peer.h"

namespace {

// By class, indexed by the code within its class. The misspelling of 203 is
// what peers of the system have always received.
constexpr std::array<const char*, 2> informational = {"Continue", "Switching Protocols"};
constexpr std::array<const char*, 7> success = {
    "OK",         "Created",       "Accepted",        "Non-Authoratative Information",
    "No Content", "Reset Content", "Partial Content",
};
// The seventh entry holds the place of 306, so that 307 stays at index 7.
constexpr std::array<const char*, 8> redirection = {
    "Multiple Choices", "Moved Permanently", "Found", "See Other",
    "Not Modified",     "Use Proxy",         "",      "Temporary Redirect",
};
constexpr std::array<const char*, 18> client_error = {
    "Bad Request",
    "Unauthorized",
    "Payment Required",
    "Forbidden",
    "Not Found",
    "Method Not Allowed",
    "Not Acceptable",
    "Proxy Authentication Required",
    "Request Timeout",
    "Conflict",
    "Gone",
    "Length Required",
    "Precondition Failed",
    "Request Entity Too Large",
    "Request-URI Too Long",
    "Unsupported Media Type",
    "Requested Range Not Satisfiable",
    "Expectation Failed",
};
constexpr std::array<const char*, 6> server_error = {
    "Internal Server Error", "Not Implemented", "Bad Gateway",
    "Service Unavailable",   "Gateway Timeout", "HTTP Version Not Supported",
};

// In order of the first digit, since http_code_str indexes it with that digit less one.
constexpr std::array<std::span<const char* const>, 5> classes = {
    informational, success, redirection, client_error, server_error,
};

}  // namespace

const char* http_code_str(int32_t code) {
    DLNA_REQUIRE(code >= 100 && code <= 599);
    // 404 picks classes[3], and its index 4 there is "Not Found".
    std::span<const char* const> texts = classes[code / 100 - 1];
    size_t index = static_cast<size_t>(code % 100);
    // The classes differ in length: 299 has index 99, past the seven success entries.
    return index < texts.size() ? texts[index] : "";
}
