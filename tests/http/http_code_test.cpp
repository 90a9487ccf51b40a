/*
 * Checks that http_code_str gives the reason phrase of a status code, an empty string for codes
 * without one, and ends the process for numbers outside 100 to 599.
 */
#include "dlna/http/http_code.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpCode, ReasonPhrases) {
    struct code_case {
        int32_t code;
        const char* text;
    };
    // The texts are compared byte for byte. Codes without a phrase, such as 102 or 599, must give
    // an empty string and not a null pointer, since callers print the result.
    const code_case cases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {203, "Non-Authoratative Information"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {306, ""},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {404, "Not Found"},
        {407, "Proxy Authentication Required"},
        {412, "Precondition Failed"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {505, "HTTP Version Not Supported"},
        {102, ""},
        {199, ""},
        {207, ""},
        {308, ""},
        {418, ""},
        {506, ""},
        {599, ""},
    };
    for (const auto& c : cases) EXPECT_STREQ(http_code_str(c.code), c.text) << c.code;
}

TEST(HttpCodeDeathTest, CodesOutsideTheClassesStop) {
    // 99 and 600 lie directly outside the accepted range. A death test runs the call in a process
    // of its own and searches its error output for the text.
    EXPECT_DEATH(http_code_str(99), "Stop at dlna/http/http_code api=http_code_str");
    EXPECT_DEATH(http_code_str(600), "Stop at dlna/http/http_code api=http_code_str");
}

}  // namespace
