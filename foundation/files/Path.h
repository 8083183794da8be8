#pragma once

#include "foundation/Export.h"
#include "foundation/text/String.h"

namespace Kolm {

// A file-system path: a String kept in one normal form (forward slashes only,
// no surrounding whitespace, no trailing slash except for "/" and "C:/").
// Copying keeps the text as it is; every other construction normalizes.
class KOLM_API Path : public String {
public:
    Path() = default;
    Path(const String& text);        // NOLINT: any text names a path
    Path(const LatinConst& text);    // NOLINT
    Path(const char* text);          // NOLINT
    Path(const wchar_t* text);       // NOLINT
    Path(const Path&) = default;
    Path& operator=(const Path&) = default;

    Path operator/(const String& other) const;
    Path& operator/=(const String& other);

    String fileName(bool withExtension = true) const;
    String fileExt() const;
    Path filePath() const;
    bool hasTrailSlash() const;

    bool exists() const;
    bool isDir() const;
    bool isFile() const;

    static Path currentDir();
    static Path tmpDir();
    static Path myselfExePath();

    // Brings a text into the normal form.
    static String normalize(const String& text);
};

}  // namespace Kolm
