#pragma once

#include <cstdint>
#include <map>

#include "foundation/base/Export.h"
#include "foundation/base/Buffer.h"
#include "foundation/base/String.h"

namespace Kolm {

// Named text variables whose values may refer to other variables as
// '%NAME%', '$NAME' or '$(NAME)'. References are expanded when a value is
// added or a text is substituted; the flags passed to those calls say which
// forms count and how strict the expansion is. Entries are kept ordered by
// name (code-point order, case-sensitive), which is also the order of the
// environment blocks built from them.
class KOLM_API VarMap {
public:
    // Substitution flags; 0 expands nothing.
    enum SubstFlags : int {
        SubstDollar = 1,     // '$NAME' and '$(NAME)'
        SubstPercent = 2,    // '%NAME%'
        SubstStrict = 4,     // a malformed reference throws
        SubstUndefined = 8,  // a reference to an undefined variable throws
    };
    // Replacements one substitution may make before it is taken for a loop.
    static constexpr int MaxReplacements = 1000;
    // Bytes one expansion may produce, and the expanded values of one
    // appendFromStrings() call together: a definition may repeat the one
    // before it several times, so without a bound a short map grows
    // geometrically. More throws Error 6005 "Expanded text would exceed
    // 16 MiB" before the text grows past it. Texts added without expansion
    // are kept as given.
    static constexpr int MaxExpandedBytes = 16 << 20;

    VarMap() = default;
    // The assignments of `text`, split at `separator`, stored as they are.
    VarMap(const String& text, Char separator);
    virtual ~VarMap();
    VarMap(const VarMap&) = default;
    VarMap& operator=(const VarMap&) = default;

    // Splits at `separator`, trims every piece and adds it as 'NAME=value'.
    void appendFromStrings(const String& text, int flags, Char separator);
    // One 'NAME=value' piece; empty pieces and pieces starting with '=' are
    // ignored, a piece without '=' throws Error 6005.
    void zAppendFromStr(const String& assignment, int flags);
    // Stores the expanded value under name, replacing an existing one.
    void add(const String& name, const String& value, int flags);

    String substitute(const String& text, int flags) const;

    // The value, or the null string when the name is not defined.
    String value(const String& name) const;
    // The stored value itself; an empty one is created when missing.
    String& var(const String& name);
    bool hasVar(const String& name) const;
    String varDefault(const String& name, const String& fallback) const;
    void clear();
    int count() const { return static_cast<int>(m_vars.size()); }
    const std::map<String, String>& vars() const { return m_vars; }

    // Environment blocks: every entry as 'name=value' followed by the
    // separator (0 gives the zero-separated block a process environment
    // uses). When `pointers` is given it receives the start of each entry
    // inside the output, so it needs room for count() pointers; they stay
    // valid until the output is changed.
    void toUtf8(String& out, const unsigned char** pointers, Char separator) const;
    void toUtf16(Buffer<unsigned short, 256>& out, const unsigned short** pointers, Char separator) const;
    void toLocalMultiByte(Buffer<char, 256>& out, const char** pointers, Char separator) const;

protected:
    std::map<String, String> m_vars;

private:
    // The work of add() and substitute(), with the bytes the expansion may
    // still produce; each result is taken from that budget.
    void xAdd(const String& name, const String& value, int flags, int64_t& budget);
    void xAppendFromStr(const String& assignment, int flags, int64_t& budget);
    String xSubstitute(const String& text, int flags, int64_t& budget) const;
};

}  // namespace Kolm
