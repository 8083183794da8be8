/*
 * Holds the words after the command name and lets each command remove the flags and options it
 * knows before it asks for the rest as operands. Because of that, operands() must come after every
 * takeFlag and takeOption, or the words still in the list are refused as unknown options. The
 * static helpers turn one word into a number, time, size, list, text or path. They check the
 * characters themselves before strtol, strtoll or strtod see them, and report a malformed word as
 * a UsageError that names the option.
 */
#include "cli/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "foundation/base/String.h"

namespace PeltoCli {

CommandLine::CommandLine(int argc, char** argv, int first) {
    // Words before index first are skipped; when first is at or past argc the list stays empty.
    for (int i = first; i < argc; ++i) m_words.emplace_back(argv[i]);
}

bool CommandLine::takeFlag(const std::string& name) {
    bool found = false;
    // Every occurrence is removed, so a flag given twice is consumed in one call and still yields
    // true.
    for (auto it = m_words.begin(); it != m_words.end();) {
        if (*it == name) {
            it = m_words.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    return found;
}

std::string CommandLine::takeOption(const std::string& name) {
    std::string value;
    // The index advances only past words that do not match, because erasing shifts the next word
    // into place; an option given more than once is removed entirely and the last value wins.
    for (size_t i = 0; i < m_words.size();) {
        if (m_words[i] == name) {
            // A trailing option with nothing after it fails here rather than returning empty,
            // which callers read as absent.
            if (i + 1 >= m_words.size()) throw UsageError(name + " needs a value");
            value = m_words[i + 1];
            m_words.erase(m_words.begin() + long(i), m_words.begin() + long(i) + 2);
        } else if (m_words[i].rfind(name + "=", 0) == 0) {
            value = m_words[i].substr(name.size() + 1);
            m_words.erase(m_words.begin() + long(i));
        } else {
            ++i;
        }
    }
    return value;
}

std::vector<std::string> CommandLine::operands() const {
    // A lone "--" is two characters long and passes as an operand, as do untaken single-dash words
    // such as "-o".
    for (const std::string& word : m_words)
        if (word.size() > 2 && word.rfind("--", 0) == 0) throw UsageError("unknown option " + word);
    return m_words;
}

Kolm::String CommandLine::toText(const std::string& text) {
    return Kolm::String::fromLocalMultiByte(text.c_str(), int(text.size()));
}

Kolm::Path CommandLine::toPath(const std::string& text) {
    return Kolm::Path(Kolm::String::fromLocalMultiByte(text.c_str(), int(text.size())));
}

int CommandLine::parseInt(const std::string& text, int low, int high, const char* what) {
    // Digits only, so signs and spaces are refused; at most nine digits keeps the value below
    // 10^9, inside a long and an int, before the range check. Example: "0100" in [1, 100] gives
    // 100, while "123" fails the range.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        throw UsageError(std::string(what) + " must be a whole number: '" + text + "'");
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high)
        throw UsageError(std::string(what) + " must lie between " + std::to_string(low) + " and " +
                         std::to_string(high) + ": '" + text + "'");
    return int(value);
}

long long CommandLine::parseIndex(const std::string& text, const char* what) {
    // Eighteen digits stay below 10^18, inside long long, so strtoll cannot overflow.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        throw UsageError(std::string(what) + " must be a whole number: '" + text + "'");
    return std::strtoll(text.c_str(), nullptr, 10);
}

double CommandLine::parseTime(const std::string& text, const char* what) {
    const auto bad = [&] { return UsageError(std::string(what) + " must be seconds or [hh:]mm:ss[.fff]: '" + text + "'"); };
    if (text.empty()) throw bad();
    // Only one leading minus is taken: for "--5" the body is "-5", which fails the digit check.
    const bool negative = text[0] == '-';
    const std::string body = negative ? text.substr(1) : text;
    // Every part is a plain decimal number; strtod alone would also take
    // "inf", "nan", hexadecimal and exponents.
    double total = 0;
    size_t start = 0;
    int parts = 0;
    while (true) {
        const size_t colon = body.find(':', start);
        const std::string part = body.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        const bool last = colon == std::string::npos;
        // Parts before a colon must be digits; only the last may carry a single decimal point.
        // Example: "1:02:03.5" gives (1*60+2)*60+3.5 = 3723.5 seconds; "12.5" is one part and
        // gives 12.5.
        if (part.empty() || part.find_first_not_of(last ? "0123456789." : "0123456789") != std::string::npos ||
            part.find('.') != part.rfind('.') || part == "." || part.size() > 24)
            throw bad();
        total = total * 60 + std::strtod(part.c_str(), nullptr);
        ++parts;
        if (last) break;
        start = colon + 1;
    }
    // Minutes and seconds are not capped at 59: "1:75" passes and gives 135.
    if (parts > 3 || !std::isfinite(total)) throw bad();
    return negative ? -total : total;
}

double CommandLine::parseNumber(const std::string& text, const char* what) {
    if (text.empty() || text.size() > 24 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        throw UsageError(std::string(what) + " must be a plain number: '" + text + "'");
    return std::strtod(text.c_str(), nullptr);
}

std::vector<std::string> CommandLine::splitList(const std::string& text, const char* what) {
    std::vector<std::string> items;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // An empty text, or a leading, trailing or doubled comma, yields an empty item and fails.
        if (item.empty()) throw UsageError(std::string(what) + " has an empty item: '" + text + "'");
        items.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

void CommandLine::parseSize(const std::string& text, int& width, int& height) {
    // The first x or X splits: "640x480" gives 640 and 480; a second x stays in the height text,
    // which then fails parseInt.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos) throw UsageError("--size wants WIDTHxHEIGHT: '" + text + "'");
    width = parseInt(text.substr(0, x), 1, 65535, "--size width");
    height = parseInt(text.substr(x + 1), 1, 65535, "--size height");
}

}  // namespace PeltoCli
