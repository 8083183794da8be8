/*
 * Checks that Connection::encode and decode round-trip field lists holding tabs, newlines,
 * backslashes, literal escape text and empty fields.
 */
#include "applet/platform/Connection.h"

#include <gtest/gtest.h>

using Applet::Connection;

namespace {

TEST(ConnectionTest, FieldsSurviveTheLineFormat) {
    const std::vector<std::vector<std::string>> cases = {
        {"msg", "workflowRunner:willRunAction:", "/path/With Space.app", "name"},
        {"msg", "tab\there", "new\nline", "back\\slash", "\\t literally"},
        {"root"},
        {"", "", ""},
    };
    for (const auto& fields : cases) {
        std::string line = Connection::encode(fields);
        // Each record must encode to exactly one line, so any newline inside a field has to be
        // escaped.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        EXPECT_EQ(Connection::decode(line), fields) << line;
    }
}

} // namespace
