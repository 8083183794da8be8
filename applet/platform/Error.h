#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace Applet {

// Error domains of this platform.
inline constexpr const char* kFileErrorDomain = "pelto.files";
inline constexpr const char* kWorkflowErrorDomain = "pelto.workflow";

// User-info keys an error may carry.
inline constexpr const char* kErrorDescriptionKey = "description";
inline constexpr const char* kErrorRecoverySuggestionKey = "recoverySuggestion";
inline constexpr const char* kErrorFilePathKey = "filePath";

// File-domain codes.
inline constexpr int kFileNoSuchFileError = 4;
inline constexpr int kFileNotExecutableError = 13;

// A failure reported to the user: a domain, a code and a few texts. It is a
// value: operations that can fail fill one in and return false.
class Error {
public:
    Error() = default;
    Error(std::string domain, int code, std::map<std::string, std::string> userInfo = {});

    const std::string& domain() const { return domain_; }
    int code() const { return code_; }
    std::string userInfo(const std::string& key) const;

    // The description the user sees; errors built without one get a text
    // derived from their domain, code and file path.
    std::string localizedDescription() const;
    std::string localizedRecoverySuggestion() const;

    // Everything in one line, for logs and "%@".
    std::string description() const;

private:
    std::string domain_;
    int code_ = 0;
    std::map<std::string, std::string> userInfo_;
};

// Raised by a distant object whose peer failed or went away; callers that
// talk to another process catch it where the failure does not matter.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& reason) : std::runtime_error(reason) {}
};

// Replaces the first "%@" of a pattern.
std::string formatWith(const std::string& pattern, const std::string& value);

} // namespace Applet
