/*
 * Runs join_path over a table of base, path and expected URL. All trailing slashes of the base
 * collapse into one separator, but only one leading slash of the path is absorbed, so "//double"
 * still yields two.
 */
#include "kestrovan/paths.hpp"

#include <gtest/gtest.h>

TEST(JoinPath, ExactlyOneSlashBetweenBaseAndPath) {
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://b.example", "/v1/user/me", "https://b.example/v1/user/me"},
        {"https://b.example/", "v1/user/me", "https://b.example/v1/user/me"},
        {"https://b.example///", "/v1/app/pending", "https://b.example/v1/app/pending"},
        {"https://b.example", "", "https://b.example/"},
        // Nothing else is normalised.
        {"https://b.example", "//double", "https://b.example//double"},
        {"http://127.0.0.1:9090", "/v1/x?a=1&b=%2F", "http://127.0.0.1:9090/v1/x?a=1&b=%2F"},
        {"", "x", "/x"},
    };
    // Streaming both inputs names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(kestrovan::paths::join_path(c.base, c.path), c.url) << c.base << " + " << c.path;
}
