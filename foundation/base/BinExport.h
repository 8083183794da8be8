#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"

namespace Kolm {

// Bytes as text and back in five alphabets: hexadecimal dumps in error
// texts, byte values in configuration files, identifiers made of bytes.
enum BinBase : int {
    BinBase16 = 0,           // "0123456789ABCDEF", no padding
    BinBase32 = 1,           // RFC 4648 Base32, '=' padding
    BinBase32Crockford = 2,  // Crockford's Base32 alphabet, '~' padding
    BinBase64 = 3,           // RFC 4648 Base64, '=' padding
    BinBase64Alt = 4,        // RFC 4648 URL-safe Base64, '~' padding
};

// "Base16", "Base32", "Base32-Crockford", "Base64", "Base64Alt";
// errInvalidArgument "baseName" for any other value.
KOLM_API String baseName(BinBase base);

// Characters to reserve for exporting `bytes` bytes: room for the padded
// text and mostly for a terminating zero as well. errInvalidArgument for an
// unknown base, a negative count or a size beyond what an int holds.
KOLM_API int binExportNeededLen(BinBase base, int bytes);
// Bytes to reserve for importing `chars` characters. The text length must
// be whole groups (2 characters for Base16, 8 for Base32, 4 for Base64),
// otherwise Error 6005 "sting data in <base> has bad length".
KOLM_API int binImportNeededLen(BinBase base, int chars);

// Writes the text of `bytes` bytes into `out` and returns its length; a
// terminating zero follows when there is room. Error 6002 when `capacity`
// is below binExportNeededLen.
KOLM_API int binExport(BinBase base, char* out, int capacity, const void* data, int bytes);
KOLM_API String binExport(BinBase base, const void* data, int bytes);

// Decodes `chars` characters of `text` into `out` and returns the byte
// count. Letters are accepted in either case where the alphabet has only
// one; Crockford's text also reads I and L as 1 and O as 0. Padding may
// only close the last group, after at least the characters one byte needs
// (two), and with the count of data characters a real encoder produces.
// Any other character, or padding anywhere else, throws Error 6005 naming
// the base; a decoded length beyond `capacity` throws Error 6002. Nothing is
// written to `out` when it throws, and `text` is read no further than
// `chars`.
KOLM_API int binImport(BinBase base, void* out, int capacity, const char* text, int chars);
// The same for a String; a text that is not plain ASCII throws Error 6005
// "binImport() bad string for <base>".
KOLM_API int binImport(BinBase base, void* out, int capacity, const String& text);

}  // namespace Kolm
