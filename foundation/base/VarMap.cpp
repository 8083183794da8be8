#include "foundation/base/VarMap.h"

#include <cstring>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/base/StringWords.h"

namespace Kolm {

namespace {

const unsigned char* bytesOf(const String& s) { return reinterpret_cast<const unsigned char*>(s.constData()); }

// The character right after `pos`, without moving it.
Char peek(const String& text, StrCur pos) {
    return pos.next(bytesOf(text), static_cast<unsigned>(text.byteSize()), text.isLatin());
}

StrCur oneCharAfter(const StrCur& pos) { return StrCur(pos.bytes + 1, pos.chars + 1); }

// The error for an expansion past the budget; it quotes only the start of
// the text, which may itself be long.
Error tooLong(const String& text) {
    constexpr int Quoted = 200;
    String start = text.length() > Quoted ? text.mid(0, Quoted) + String("...") : text;
    return Error(Error::InvalidArgument, "Expanded text would exceed 16 MiB") << start;
}

}  // namespace

VarMap::VarMap(const String& text, Char separator) { appendFromStrings(text, 0, separator); }

VarMap::~VarMap() = default;

void VarMap::appendFromStrings(const String& text, int flags, Char separator) {
    if (text.isEmpty()) return;
    // One budget for the whole text: each definition may stay below the
    // limit while many of them together would not.
    int64_t budget = MaxExpandedBytes;
    for (const String& piece : text.split(separator)) xAppendFromStr(piece.trim(), flags, budget);
}

void VarMap::zAppendFromStr(const String& assignment, int flags) {
    int64_t budget = MaxExpandedBytes;
    xAppendFromStr(assignment, flags, budget);
}

void VarMap::xAppendFromStr(const String& assignment, int flags, int64_t& budget) {
    if (assignment.isEmpty()) return;
    StringReader eq = assignment.indexOf(Char('='));
    if (!eq.found()) throw Error(Error::InvalidArgument, "Var Map string is invalid") << assignment;
    if (eq.cur.chars == 0) return;
    xAdd(assignment.part(StrCur(), eq.cur), assignment.part(oneCharAfter(eq.cur), assignment.size() - eq.cur - StrCur(1, 1)),
         flags, budget);
}

void VarMap::add(const String& name, const String& value, int flags) {
    int64_t budget = MaxExpandedBytes;
    xAdd(name, value, flags, budget);
}

void VarMap::xAdd(const String& name, const String& value, int flags, int64_t& budget) {
    if (name.isEmpty()) throw Error(Error::InvalidArgument, "Variable name is empty");
    // Expand before storing, so a value that names its own variable refers to
    // the previous value instead of looping.
    String expanded = xSubstitute(value, flags, budget);
    // A defined variable is never null: null is how value() says "undefined".
    m_vars[name] = expanded.isNull() ? String("") : expanded;
}

// Scans left to right. A replaced reference is not skipped: the scan goes on
// at the same place, so references inside the inserted value are expanded in
// turn; the replacement limit stops variables that refer to themselves.
String VarMap::substitute(const String& text, int flags) const {
    int64_t budget = MaxExpandedBytes;
    return xSubstitute(text, flags, budget);
}

String VarMap::xSubstitute(const String& text, int flags, int64_t& budget) const {
    // Without expansion nothing grows: the text is kept as given.
    if (!(flags & (SubstDollar | SubstPercent)) || text.isEmpty()) return text;
    String work = text;
    int replacements = 0;
    StrCur pos;
    Char before(0);  // the character in front of pos
    for (;;) {
        const unsigned char* p = bytesOf(work);
        const StrCur size = work.size();
        const StrCur at = pos;
        Char c = pos.next(p, static_cast<unsigned>(size.bytes), size.isLatin());
        if (c.isEnd()) break;

        const char* problem = nullptr;
        String name;
        StrCur end;
        if (c == Char('$') && (flags & SubstDollar) && before != Char('\\')) {
            StrCur cursor = pos;
            if (peek(work, pos) == Char('(')) {
                try {
                    StrCur open = Internal::bracketSect(p, size, cursor, Char('('));
                    StrCur inner = oneCharAfter(open);
                    name = work.part(inner, cursor - inner - StrCur(1, 1));
                    if (name.isEmpty()) problem = "Variable name can not be extracted";
                } catch (const Error&) {
                    problem = "Bracket missed";
                }
            } else {
                bool bracketed = false;
                StrCur word = Internal::nextWord(p, size, cursor, nullptr, bracketed);
                if (word.isNone())
                    problem = "Variable name can not be extracted";
                else
                    name = work.part(word, cursor - word);
            }
            end = cursor;
        } else if (c == Char('%') && (flags & SubstPercent)) {
            if (peek(work, pos) == Char('%')) {
                // "%%" stays as it is.
                pos = oneCharAfter(pos);
                before = c;
                continue;
            }
            StringReader close = work.indexOf(Char('%'), pos);
            if (!close.found()) {
                problem = "Closing percent char ('%') missed";
            } else {
                name = work.part(pos, close.cur - pos);
                end = oneCharAfter(close.cur);
            }
        } else {
            before = c;
            continue;
        }

        if (problem) {
            if (flags & SubstStrict) throw Error(Error::InvalidArgument, problem);
            // Left in the text; the scan goes on behind the '$' or '%'.
            before = c;
            continue;
        }
        auto found = m_vars.find(name);
        if (found == m_vars.end() && (flags & SubstUndefined))
            throw Error(Error::InvalidArgument, "VarMapment variable has not been defined: ") << name;
        if (++replacements > MaxReplacements) throw Error(Error::InvalidArgument, "Infinity loop detected") << text;
        const String& inserted = found == m_vars.end() ? String::empty() : found->second;
        // Checked before the text grows, so nothing past the limit is ever
        // built.
        if (int64_t(size.bytes) - (end - at).bytes + inserted.byteSize() > budget) throw tooLong(text);
        work.replace(at, end - at, inserted.isNull() ? String("") : inserted);
        pos = at;
    }
    budget -= work.byteSize();
    return work;
}

String VarMap::value(const String& name) const {
    auto found = m_vars.find(name);
    return found == m_vars.end() ? String() : found->second;
}

String& VarMap::var(const String& name) {
    auto found = m_vars.find(name);
    if (found == m_vars.end()) found = m_vars.emplace(name, String("")).first;
    return found->second;
}

bool VarMap::hasVar(const String& name) const { return m_vars.count(name) != 0; }

String VarMap::varDefault(const String& name, const String& fallback) const {
    auto found = m_vars.find(name);
    return found == m_vars.end() ? fallback : found->second;
}

void VarMap::clear() { m_vars.clear(); }

// The blocks are assembled completely before any pointer is taken, because
// growing the output may move its storage.
void VarMap::toUtf8(String& out, const unsigned char** pointers, Char separator) const {
    unsigned char sep[4];
    const int sepBytes = separator.utf8(sep);
    std::string block;
    std::vector<size_t> starts;
    int32_t chars = 0;
    for (const auto& [name, value] : m_vars) {
        starts.push_back(block.size());
        block.append(name.constData(), static_cast<size_t>(name.byteSize()));
        block.push_back('=');
        block.append(value.constData(), static_cast<size_t>(value.byteSize()));
        block.append(reinterpret_cast<const char*>(sep), static_cast<size_t>(sepBytes));
        chars += name.length() + value.length() + 2;
    }
    // The size is given, not counted: a zero separator must not end the text.
    out = block.empty() ? String("") : String(reinterpret_cast<const unsigned char*>(block.data()),
                                              StrCur(static_cast<int32_t>(block.size()), chars));
    if (!pointers) return;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(out.constData());
    for (size_t i = 0; i < starts.size(); ++i) pointers[i] = base + starts[i];
}

void VarMap::toUtf16(Buffer<unsigned short, 256>& out, const unsigned short** pointers, Char separator) const {
    Buffer<unsigned short, 256> sep;
    if (separator != Char(0)) String(separator, 1).toUtf16(sep);
    std::vector<unsigned short> block;
    std::vector<size_t> starts;
    for (const auto& [name, value] : m_vars) {
        starts.push_back(block.size());
        Buffer<unsigned short, 256> units;
        (name + Char('=') + value).toUtf16(units);
        block.insert(block.end(), units.constData(), units.constData() + units.size());
        if (separator == Char(0))
            block.push_back(0);
        else
            block.insert(block.end(), sep.constData(), sep.constData() + sep.size());
    }
    out.resize(static_cast<int>(block.size()));
    if (!block.empty()) std::memcpy(out.data(), block.data(), block.size() * sizeof(unsigned short));
    if (!pointers) return;
    const unsigned short* base = out.constData();
    for (size_t i = 0; i < starts.size(); ++i) pointers[i] = base + starts[i];
}

void VarMap::toLocalMultiByte(Buffer<char, 256>& out, const char** pointers, Char separator) const {
    Buffer<char, 256> sep;
    if (separator != Char(0)) String(separator, 1).toLocalMultiByte(sep);
    std::string block;
    std::vector<size_t> starts;
    for (const auto& [name, value] : m_vars) {
        starts.push_back(block.size());
        Buffer<char, 256> bytes;
        (name + Char('=') + value).toLocalMultiByte(bytes);
        block.append(bytes.size() ? bytes.constData() : "", static_cast<size_t>(bytes.size()));
        if (separator == Char(0))
            block.push_back('\0');
        else
            block.append(sep.size() ? sep.constData() : "", static_cast<size_t>(sep.size()));
    }
    out.resize(static_cast<int>(block.size()));
    if (!block.empty()) std::memcpy(out.data(), block.data(), block.size());
    if (!pointers) return;
    const char* base = out.constData();
    for (size_t i = 0; i < starts.size(); ++i) pointers[i] = base + starts[i];
}

}  // namespace Kolm
