/*
 * Builds the texts an Error shows. localizedDescription prefers an explicit description, then a
 * message naming the file, then a generic line from domain and code, and description joins these
 * with the recovery suggestion for logs.
 */
#include "applet/platform/Error.h"

namespace Applet {

Error::Error(std::string domain, int code, std::map<std::string, std::string> userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string Error::userInfo(const std::string& key) const {
    auto it = userInfo_.find(key);
    // A missing key reads as an empty string, so callers treat absent and empty alike.
    return it == userInfo_.end() ? std::string() : it->second;
}

std::string Error::localizedDescription() const {
    std::string text = userInfo(kErrorDescriptionKey);
    if (!text.empty())
        return text;
    std::string file = userInfo(kErrorFilePathKey);
    // Only the last path component appears: "/tmp/a/x.plist" shows as "x.plist".
    if (!file.empty()) {
        auto slash = file.find_last_of('/');
        std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        if (domain_ == kFileErrorDomain && code_ == kFileNoSuchFileError)
            return "The file \u201C" + name + "\u201D couldn\u2019t be opened because there is no such file.";
        return "The file \u201C" + name + "\u201D couldn\u2019t be opened.";
    }
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::localizedRecoverySuggestion() const {
    return userInfo(kErrorRecoverySuggestionKey);
}

std::string Error::description() const {
    std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                       localizedDescription() + "\"";
    std::string suggestion = localizedRecoverySuggestion();
    if (!suggestion.empty())
        text += " (" + suggestion + ")";
    return text;
}

// Only the first "%@" is replaced: "Open %@ in %@" with "x" gives "Open x in %@". A pattern
// without it comes back unchanged and the value is dropped.
std::string formatWith(const std::string& pattern, const std::string& value) {
    auto at = pattern.find("%@");
    if (at == std::string::npos)
        return pattern;
    return pattern.substr(0, at) + value + pattern.substr(at + 2);
}

} // namespace Applet
