#!/usr/bin/env python3
"""Generates the Unicode property tables behind Kolm::Char.

Reads the Unicode Character Database (Debian's unicode-data package installs
it under /usr/share/unicode) and writes foundation/base/UnicodeTables.h and
foundation/base/UnicodeTables.cpp. The output depends only on the data files:
running it twice on the same data gives the same bytes, which the unit tests
check against the committed files.

Usage: gen-unicode-tables.py [--data DIR] [--out-dir DIR]

Lookup layout (what the C++ side relies on):
  * every code point maps to one 22-byte Properties record;
  * a two-stage index finds it: below 0x11000 the first stage is indexed by
    cp / 32 and the block by cp % 32; from 0x11000 up the first stage is
    indexed by 0x880 + (cp - 0x11000) / 256 and the block by cp % 256.
    First-stage entries are block offsets divided by 32, so one 16-bit array
    serves both block sizes. Identical blocks are stored once;
  * the case fields hold (delta << 1) when the mapping is a single code point
    whose distance fits in 15 signed bits, otherwise (index << 1) | 1 where
    index points into the special-case list at [length, code points...].
Only standard-library Python is used.
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
LOW_LIMIT = 0x11000          # code points below use 32-entry blocks
LOW_SHIFT = 5
HIGH_SHIFT = 8
LOW_FIRST_STAGE = LOW_LIMIT >> LOW_SHIFT                               # 0x880
HIGH_FIRST_STAGE = (MAX_CODE_POINT + 1 - LOW_LIMIT) >> HIGH_SHIFT     # 0xFF0

# The numbering of every enumerated property is fixed here rather than taken
# from the order of the data files, so that it stays the same when the data is
# updated. A value the data uses but this list lacks stops the generator: add
# it at the end of its list.
CATEGORIES = [
    "Mn", "Mc", "Me", "Nd", "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs",
    "Co", "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Pc", "Pd", "Ps", "Pe", "Pi",
    "Pf", "Po", "Sm", "Sc", "Sk", "So",
]

DIRECTIONS = [
    ("L", "LeftToRight"), ("R", "RightToLeft"), ("EN", "EuropeanNumber"),
    ("ES", "EuropeanSeparator"), ("ET", "EuropeanTerminator"),
    ("AN", "ArabicNumber"), ("CS", "CommonSeparator"),
    ("B", "ParagraphSeparator"), ("S", "SegmentSeparator"),
    ("WS", "WhiteSpace"), ("ON", "OtherNeutral"),
    ("LRE", "LeftToRightEmbedding"), ("LRO", "LeftToRightOverride"),
    ("AL", "ArabicLetter"), ("RLE", "RightToLeftEmbedding"),
    ("RLO", "RightToLeftOverride"), ("PDF", "PopDirectionalFormat"),
    ("NSM", "NonSpacingMark"), ("BN", "BoundaryNeutral"),
    ("LRI", "LeftToRightIsolate"), ("RLI", "RightToLeftIsolate"),
    ("FSI", "FirstStrongIsolate"), ("PDI", "PopDirectionalIsolate"),
]

JOINING_TYPES = [
    ("U", "NonJoining"), ("C", "JoinCausing"), ("D", "DualJoining"),
    ("R", "RightJoining"), ("L", "LeftJoining"), ("T", "Transparent"),
]

LINE_BREAK_CLASSES = [
    "BK", "CR", "LF", "CM", "NL", "SG", "WJ", "ZW", "GL", "SP", "ZWJ", "B2",
    "BA", "BB", "HY", "CB", "CL", "CP", "EX", "IN", "NS", "OP", "QU", "IS",
    "NU", "PO", "PR", "SY", "AI", "AL", "CJ", "EB", "EM", "H2", "H3", "HL",
    "ID", "JL", "JV", "JT", "RI", "SA", "XX",
]

# Tags as UnicodeData.txt writes them; "" is no decomposition and None the
# canonical one (a decomposition without a tag).
DECOMPOSITION_TAGS = [
    ("", "NoDecomposition"), (None, "Canonical"), ("font", "Font"),
    ("noBreak", "NoBreak"), ("initial", "Initial"), ("medial", "Medial"),
    ("final", "Final"), ("isolated", "Isolated"), ("circle", "Circle"),
    ("super", "Super"), ("sub", "Sub"), ("vertical", "Vertical"),
    ("wide", "Wide"), ("narrow", "Narrow"), ("small", "Small"),
    ("square", "Square"), ("compat", "Compat"), ("fraction", "Fraction"),
]

# Scripts: these three first, then the others in alphabetical order.
LEADING_SCRIPTS = ["Unknown", "Inherited", "Common"]

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3

# A case field keeps a signed 15-bit delta; larger distances go to the list.
DELTA_MIN, DELTA_MAX = -(1 << 14), (1 << 14) - 1


class GeneratorError(Exception):
    pass


def read_lines(path):
    """Yields (fields, line) of a data file, comments and blank lines removed."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            data = line.split("#", 1)[0].strip()
            if data:
                yield [field.strip() for field in data.split(";")], line


def parse_range(text):
    if ".." in text:
        first, last = text.split("..")
        return int(first, 16), int(last, 16)
    value = int(text, 16)
    return value, value


def read_aliases(data_dir):
    """Maps (property, any alias of a value) to the value's short name."""
    aliases = {}
    for fields, _ in read_lines(os.path.join(data_dir, "PropertyValueAliases.txt")):
        prop, short = fields[0], fields[1]
        for alias in fields[1:]:
            aliases[(prop, alias)] = short
    return aliases


def read_range_property(path, size, default=None, alias_prop=None, aliases=None):
    """Reads a 'range ; value' file into a list indexed by code point.

    '# @missing:' lines give the value of code points the file does not list;
    they are applied first, in file order, so later ones override earlier.
    """
    values = [default] * size
    missing = []
    explicit = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("# @missing:"):
                rng, value = [p.strip() for p in line[len("# @missing:"):].split(";")[:2]]
                missing.append((parse_range(rng), value))
                continue
            data = line.split("#", 1)[0].strip()
            if data:
                fields = [p.strip() for p in data.split(";")]
                explicit.append((parse_range(fields[0]), fields[1]))
    for (first, last), value in missing + explicit:
        if alias_prop is not None:
            value = aliases.get((alias_prop, value), value)
        for cp in range(first, last + 1):
            values[cp] = value
    return values


def read_unicode_data(data_dir):
    """Returns {code point: fields} with the First/Last ranges expanded."""
    entries = {}
    range_start = None
    for fields, _ in read_lines(os.path.join(data_dir, "UnicodeData.txt")):
        cp = int(fields[0], 16)
        name = fields[1]
        if name.endswith(", First>"):
            range_start = (cp, fields)
            continue
        if name.endswith(", Last>"):
            first, first_fields = range_start
            for c in range(first, cp + 1):
                entries[c] = first_fields
            range_start = None
            continue
        entries[cp] = fields
    return entries


def read_special_casing(data_dir):
    """Unconditional full case mappings: {cp: (lower, title, upper)}."""
    result = {}
    for fields, _ in read_lines(os.path.join(data_dir, "SpecialCasing.txt")):
        if len(fields) > 4 and fields[4]:
            continue  # language- or context-dependent: not a property of the character
        cp = int(fields[0], 16)
        seqs = tuple(tuple(int(x, 16) for x in f.split()) for f in fields[1:4])
        result[cp] = seqs
    return result


def read_case_folding(data_dir):
    """Full case folding (statuses C and F): {cp: sequence}."""
    result = {}
    for fields, _ in read_lines(os.path.join(data_dir, "CaseFolding.txt")):
        if fields[1] in ("C", "F"):
            result[int(fields[0], 16)] = tuple(int(x, 16) for x in fields[2].split())
    return result


def read_mirroring(data_dir):
    result = {}
    for fields, _ in read_lines(os.path.join(data_dir, "BidiMirroring.txt")):
        result[int(fields[0], 16)] = int(fields[1], 16)
    return result


def read_versions(data_dir):
    """Returns (list of version names in order, per-code-point version name)."""
    ages = read_range_property(os.path.join(data_dir, "DerivedAge.txt"),
                               MAX_CODE_POINT + 1)
    names = sorted({a for a in ages if a is not None and a != "Unassigned"},
                   key=lambda v: tuple(int(p) for p in v.split(".")))
    return names, ages


def database_version(data_dir):
    with open(os.path.join(data_dir, "DerivedAge.txt"), encoding="utf-8") as f:
        match = re.search(r"DerivedAge-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not match:
        raise GeneratorError("DerivedAge.txt does not name its version")
    return match.group(1)


def index_of(table, value, what):
    try:
        return table.index(value)
    except ValueError:
        raise GeneratorError("unknown %s value %r: add it to the generator" % (what, value))


class SpecialCases:
    """The special-case list: [length, code points...] runs, shared when equal."""

    def __init__(self):
        self.data = []
        self.offsets = {}

    def add(self, seq):
        if seq not in self.offsets:
            self.offsets[seq] = len(self.data)
            self.data.append(len(seq))
            self.data.extend(seq)
        return self.offsets[seq]


def case_field(cp, seq, special):
    if len(seq) == 1:
        delta = seq[0] - cp
        if DELTA_MIN <= delta <= DELTA_MAX:
            return (delta << 1) & 0xFFFF
    index = special.add(seq)
    if index >= (1 << 15):
        raise GeneratorError("special-case list too long")
    return (index << 1) | 1


def build(data_dir):
    aliases = read_aliases(data_dir)
    size = MAX_CODE_POINT + 1
    unicode_data = read_unicode_data(data_dir)
    special_casing = read_special_casing(data_dir)
    folding = read_case_folding(data_dir)
    mirroring = read_mirroring(data_dir)
    version_names, ages = read_versions(data_dir)
    bidi = read_range_property(os.path.join(data_dir, "extracted", "DerivedBidiClass.txt"),
                               size, "L", "bc", aliases)
    joining = read_range_property(os.path.join(data_dir, "extracted", "DerivedJoiningType.txt"),
                                  size, "U", "jt", aliases)
    line_break = read_range_property(os.path.join(data_dir, "LineBreak.txt"),
                                     size, "XX", "lb", aliases)
    scripts = read_range_property(os.path.join(data_dir, "Scripts.txt"), size, "Unknown")

    other_scripts = sorted({s for s in scripts if s not in LEADING_SCRIPTS})
    script_names = LEADING_SCRIPTS + other_scripts
    script_index = {name: i for i, name in enumerate(script_names)}
    version_index = {name: i + 1 for i, name in enumerate(version_names)}
    direction_codes = [d[0] for d in DIRECTIONS]
    joining_codes = [j[0] for j in JOINING_TYPES]
    tag_codes = [t[0] for t in DECOMPOSITION_TAGS]

    special = SpecialCases()
    records = []
    record_index = {}

    def intern(record):
        if record not in record_index:
            record_index[record] = len(records)
            records.append(record)
        return record_index[record]

    # Record 0 answers for code points beyond the Unicode range: no category,
    # left-to-right, no mappings, no digit, not assigned.
    intern((CATEGORIES.index("Cn"), 0, 0, 0, -1, 0, 0, 0, 0, 0, 0,
            script_index["Unknown"], LINE_BREAK_CLASSES.index("XX"), 0, 0))

    per_code_point = [0] * size
    for cp in range(size):
        fields = unicode_data.get(cp)
        if fields is None:
            category, ccc, digit, mirrored_flag, tag = "Cn", 0, -1, 0, ""
            lower = upper = title = (cp,)
        else:
            category = fields[2]
            ccc = int(fields[3])
            digit = int(fields[7]) if fields[7] else -1
            mirrored_flag = 1 if fields[9] == "Y" else 0
            decomposition = fields[5]
            if not decomposition:
                tag = None if HANGUL_FIRST <= cp <= HANGUL_LAST else ""
            elif decomposition.startswith("<"):
                tag = decomposition[1:decomposition.index(">")]
            else:
                tag = None
            upper = (int(fields[12], 16),) if fields[12] else (cp,)
            lower = (int(fields[13], 16),) if fields[13] else (cp,)
            title = (int(fields[14], 16),) if fields[14] else upper
        if cp in special_casing:
            lower, title, upper = special_casing[cp]
        fold = folding.get(cp, (cp,))
        mirror_delta = mirroring.get(cp, cp) - cp
        if not -32768 <= mirror_delta <= 32767:
            raise GeneratorError("mirror distance of U+%04X does not fit" % cp)
        if not -16 <= digit <= 15:
            raise GeneratorError("digit value of U+%04X does not fit" % cp)
        record = (
            index_of(CATEGORIES, category, "general category"),
            index_of(direction_codes, bidi[cp], "bidi class"),
            ccc,
            index_of(joining_codes, joining[cp], "joining type"),
            digit,
            mirror_delta,
            case_field(cp, lower, special),
            case_field(cp, upper, special),
            case_field(cp, title, special),
            case_field(cp, fold, special),
            version_index.get(ages[cp], 0),
            script_index[scripts[cp]],
            index_of(LINE_BREAK_CLASSES, line_break[cp], "line break class"),
            mirrored_flag,
            index_of(tag_codes, tag, "decomposition tag"),
        )
        per_code_point[cp] = intern(record)

    if len(records) > 0xFFFF:
        raise GeneratorError("too many distinct records")

    # Second stage: 32-entry blocks for the low range first, then 256-entry
    # blocks; every offset is then a multiple of 32.
    stage2 = []
    block_offsets = {}
    stage1 = []

    def add_block(block):
        if block not in block_offsets:
            block_offsets[block] = len(stage2)
            stage2.extend(block)
        return block_offsets[block] >> LOW_SHIFT

    for b in range(LOW_FIRST_STAGE):
        first = b << LOW_SHIFT
        stage1.append(add_block(tuple(per_code_point[first:first + (1 << LOW_SHIFT)])))
    # Pad so the high blocks start on a 32-entry boundary (they do already,
    # every low block being 32 entries long; the check keeps it that way).
    assert len(stage2) % (1 << LOW_SHIFT) == 0
    for b in range(HIGH_FIRST_STAGE):
        first = LOW_LIMIT + (b << HIGH_SHIFT)
        stage1.append(add_block(tuple(per_code_point[first:first + (1 << HIGH_SHIFT)])))
    if max(stage1) > 0xFFFF:
        raise GeneratorError("second stage too long for 16-bit offsets")

    return {
        "version": database_version(data_dir),
        "records": records,
        "stage1": stage1,
        "stage2": stage2,
        "special": special.data,
        "scripts": script_names,
        "versions": version_names,
    }


def format_numbers(values, indent="    ", width=100):
    lines = []
    line = indent
    for v in values:
        item = "%d," % v
        if len(line) + len(item) + 1 > width and line.strip():
            lines.append(line.rstrip())
            line = indent
        line += item + " "
    if line.strip():
        lines.append(line.rstrip())
    return "\n".join(lines)


def enum_name(text):
    return re.sub(r"[^A-Za-z0-9]", "_", text)


def banner(version):
    return ("// Generated by scripts/gen-unicode-tables.py from the Unicode Character\n"
            "// Database %s. Do not edit: change the generator and run it again.\n" % version)


def write_header(tables):
    out = [banner(tables["version"])]
    out.append("""#pragma once

#include <cstdint>

#include "foundation/base/Export.h"

namespace Kolm {

// The properties of one code point. The layout is fixed (22 bytes) and the
// records are shared: many code points point at the same one.
struct UnicodeProperties {
    uint8_t category;           // Char::Category
    uint8_t direction;          // UnicodeTables::Direction
    uint8_t combiningClass;     // canonical combining class
    uint8_t joiningType : 3;    // UnicodeTables::JoiningType
    int8_t digitValue : 5;      // 0-9, -1 for none
    int16_t mirrorDiff;         // mirrored glyph's code point minus this one
    // Case fields: bit 0 clear, the rest is a signed delta; bit 0 set, the
    // rest indexes the special-case list.
    uint16_t lowerCase;
    uint16_t upperCase;
    uint16_t titleCase;
    uint16_t caseFolded;
    uint8_t unicodeVersion;     // UnicodeTables::Version, 0 unassigned
    uint8_t script;             // UnicodeTables::Script
    uint8_t lineBreakClass : 6; // UnicodeTables::LineBreakClass
    uint8_t mirrored : 1;       // shown mirrored in right-to-left text
    uint8_t spareBit : 1;
    uint8_t decompositionTag;   // UnicodeTables::DecompositionTag
    uint8_t spare[4];           // room for segmentation classes
};

// Read-only lookups in the generated tables. Code points above 0x10FFFF get
// a fixed record: category Cn, left-to-right, no mappings, no digit.
class KOLM_API UnicodeTables {
public:
""")

    def enum(name, items, comment=None):
        if comment:
            out.append("    // %s\n" % comment)
        out.append("    enum %s {\n" % name)
        for i, item in enumerate(items):
            out.append("        %s = %d,\n" % (item, i))
        out.append("    };\n\n")

    enum("Direction", ["Dir_" + d[1] for d in DIRECTIONS], "Bidirectional classes.")
    enum("JoiningType", ["Joining_" + j[1] for j in JOINING_TYPES])
    out.append("    // The coarse joining behaviour: D, R and C joining types; the others\n"
               "    // (none, left, transparent) count as OtherJoining.\n")
    out.append("    enum Joining { OtherJoining = 0, Dual = 1, Right = 2, Center = 3 };\n\n")
    enum("LineBreakClass", ["LineBreak_" + c for c in LINE_BREAK_CLASSES])
    enum("DecompositionTag", ["Decomposition_" + t[1] for t in DECOMPOSITION_TAGS])
    enum("Script", ["Script_" + enum_name(s) for s in tables["scripts"]])
    enum("Version", ["Version_Unassigned"] +
         ["Version_" + enum_name(v) for v in tables["versions"]],
         "Unicode versions in which characters were assigned.")
    out.append("    static constexpr int CurrentVersion = Version_%s;\n" %
               enum_name(tables["versions"][-1]))
    out.append("    static constexpr int ScriptCount = %d;\n" % len(tables["scripts"]))
    out.append("""    static constexpr uint32_t MaxCodePoint = 0x10FFFF;

    static const UnicodeProperties* properties(unsigned ucs);
    // UTF-16 code units (surrogates included) skip the range tests.
    static const UnicodeProperties* properties(unsigned short ucs2);
    // A special-case sequence: element 0 is its length, the code points follow.
    static const uint32_t* specialCase(short index);

    static int category(unsigned ucs);
    static int combiningClass(unsigned ucs);
    static int direction(unsigned ucs);
    static int lineBreakClass(unsigned ucs);
    static int joiningType(unsigned ucs);
    static int joining(unsigned ucs);
    static int unicodeVersion(unsigned ucs);
    static int digitValue(unsigned ucs);
    static bool mirrored(unsigned ucs);
    static unsigned mirroredChar(unsigned ucs);
    static unsigned upper(unsigned ucs);
    static unsigned lower(unsigned ucs);
    static unsigned title(unsigned ucs);
    static unsigned caseFolded(unsigned ucs);
    static int script(unsigned ucs);
    static int decompositionTag(unsigned ucs);

    // The data files' names of the values, for diagnostics: "Lu", "AL",
    // "BK", "D", "font" (and "none", "canonical"), "Latin", "15.0"; "" for
    // a value out of range and for Version_Unassigned.
    static const char* categoryName(int category);
    static const char* directionName(int direction);
    static const char* lineBreakClassName(int lineBreakClass);
    static const char* joiningTypeName(int joiningType);
    static const char* decompositionTagName(int tag);
    static const char* scriptName(int script);
    static const char* versionName(int version);
};

}  // namespace Kolm
""")
    return "".join(out)


def write_source(tables):
    out = [banner(tables["version"])]
    records = tables["records"]
    out.append("""#include "foundation/base/UnicodeTables.h"

#include <cstddef>

namespace Kolm {

static_assert(sizeof(UnicodeProperties) == 22, "property records are 22 bytes");
static_assert(offsetof(UnicodeProperties, mirrorDiff) == 4);
static_assert(offsetof(UnicodeProperties, lowerCase) == 6);
static_assert(offsetof(UnicodeProperties, caseFolded) == 12);
static_assert(offsetof(UnicodeProperties, unicodeVersion) == 14);

namespace {

""")
    out.append("// %d distinct records; record 0 serves code points beyond the range.\n" % len(records))
    out.append("// Fields: category, direction, combining class, joining type, digit, mirror\n"
               "// delta, lower, upper, title, folded, version, script, line break, mirrored,\n"
               "// spare bit, decomposition tag, spare bytes.\n")
    out.append("const UnicodeProperties gl_arrProperties[%d] = {\n" % len(records))
    for r in records:
        (cat, bidi, ccc, jt, digit, mirror, lower, upper, title, fold,
         version, script, lb, mirrored, tag) = r
        out.append("    {%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,0,%d,{0,0,0,0}},\n" % (
            cat, bidi, ccc, jt, digit, mirror, lower, upper, title, fold,
            version, script, lb, mirrored, tag))
    out.append("};\n\n")

    out.append("// First stage: 0x%X entries for 32-code-point blocks below 0x11000, then\n"
               "// 0x%X for 256-code-point blocks; each holds its block's offset / 32.\n"
               % (LOW_FIRST_STAGE, HIGH_FIRST_STAGE))
    out.append("const uint16_t gl_arrStage1[%d] = {\n" % len(tables["stage1"]))
    out.append(format_numbers(tables["stage1"]))
    out.append("\n};\n\n")
    out.append("// Second stage: record numbers, %d entries.\n" % len(tables["stage2"]))
    out.append("const uint16_t gl_arrStage2[%d] = {\n" % len(tables["stage2"]))
    out.append(format_numbers(tables["stage2"]))
    out.append("\n};\n\n")
    out.append("const uint32_t gl_arrSpecialCases[%d] = {\n" % len(tables["special"]))
    out.append(format_numbers(tables["special"]))
    out.append("\n};\n\n")

    names = [
        ("gl_arrCategoryNames", CATEGORIES),
        ("gl_arrDirectionNames", [d[0] for d in DIRECTIONS]),
        ("gl_arrLineBreakNames", LINE_BREAK_CLASSES),
        ("gl_arrJoiningTypeNames", [j[0] for j in JOINING_TYPES]),
        ("gl_arrDecompositionNames",
         ["none" if t[0] == "" else "canonical" if t[0] is None else t[0]
          for t in DECOMPOSITION_TAGS]),
        ("gl_arrScriptNames", tables["scripts"]),
        ("gl_arrVersionNames", [""] + tables["versions"]),
    ]
    for array, values in names:
        out.append("const char* const %s[%d] = {\n" % (array, len(values)))
        line = "   "
        for v in values:
            item = ' "%s",' % v
            if len(line) + len(item) > 100:
                out.append(line + "\n")
                line = "   "
            line += item
        out.append(line + "\n};\n\n")
    out.append("template <size_t N>\n"
               "const char* nameOf(const char* const (&names)[N], int value) {\n"
               "    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : \"\";\n"
               "}\n\n")
    out.append("}  // namespace\n\n")

    out.append("""const UnicodeProperties* UnicodeTables::properties(unsigned ucs) {
    if (ucs < 0x%X)
        return gl_arrProperties + gl_arrStage2[(gl_arrStage1[ucs >> %d] << %d) + (ucs & %d)];
    if (ucs <= MaxCodePoint)
        return gl_arrProperties +
               gl_arrStage2[(gl_arrStage1[0x%X + ((ucs - 0x%X) >> %d)] << %d) + (ucs & %d)];
    return gl_arrProperties;
}

const UnicodeProperties* UnicodeTables::properties(unsigned short ucs2) {
    // The first 0x800 first-stage entries form the index of the 16-bit range.
    return gl_arrProperties + gl_arrStage2[(gl_arrStage1[ucs2 >> %d] << %d) + (ucs2 & %d)];
}

static unsigned mapCase(unsigned ucs, uint16_t field) {
    if (field & 1) {
        // A Char stands for one code point: a longer mapping (U+00DF to "SS")
        // cannot replace it, so the character stays as it is.
        const uint32_t* seq = gl_arrSpecialCases + (field >> 1);
        return seq[0] == 1 ? seq[1] : ucs;
    }
    return ucs + static_cast<unsigned>(static_cast<int16_t>(field) >> 1);
}

const uint32_t* UnicodeTables::specialCase(short index) {
    if (index < 0 || static_cast<size_t>(index) >= sizeof(gl_arrSpecialCases) / sizeof(uint32_t))
        return nullptr;
    return gl_arrSpecialCases + index;
}

int UnicodeTables::category(unsigned ucs) { return properties(ucs)->category; }
int UnicodeTables::combiningClass(unsigned ucs) { return properties(ucs)->combiningClass; }
int UnicodeTables::direction(unsigned ucs) { return properties(ucs)->direction; }
int UnicodeTables::lineBreakClass(unsigned ucs) { return properties(ucs)->lineBreakClass; }
int UnicodeTables::joiningType(unsigned ucs) { return properties(ucs)->joiningType; }

int UnicodeTables::joining(unsigned ucs) {
    switch (properties(ucs)->joiningType) {
    case Joining_DualJoining: return Dual;
    case Joining_RightJoining: return Right;
    case Joining_JoinCausing: return Center;
    default: return OtherJoining;
    }
}

int UnicodeTables::unicodeVersion(unsigned ucs) { return properties(ucs)->unicodeVersion; }
int UnicodeTables::digitValue(unsigned ucs) { return properties(ucs)->digitValue; }
bool UnicodeTables::mirrored(unsigned ucs) { return properties(ucs)->mirrored; }

unsigned UnicodeTables::mirroredChar(unsigned ucs) {
    return ucs + static_cast<unsigned>(properties(ucs)->mirrorDiff);
}

unsigned UnicodeTables::upper(unsigned ucs) { return mapCase(ucs, properties(ucs)->upperCase); }
unsigned UnicodeTables::lower(unsigned ucs) { return mapCase(ucs, properties(ucs)->lowerCase); }
unsigned UnicodeTables::title(unsigned ucs) { return mapCase(ucs, properties(ucs)->titleCase); }
unsigned UnicodeTables::caseFolded(unsigned ucs) { return mapCase(ucs, properties(ucs)->caseFolded); }
int UnicodeTables::script(unsigned ucs) { return properties(ucs)->script; }
int UnicodeTables::decompositionTag(unsigned ucs) { return properties(ucs)->decompositionTag; }

const char* UnicodeTables::categoryName(int v) { return nameOf(gl_arrCategoryNames, v); }
const char* UnicodeTables::directionName(int v) { return nameOf(gl_arrDirectionNames, v); }
const char* UnicodeTables::lineBreakClassName(int v) { return nameOf(gl_arrLineBreakNames, v); }
const char* UnicodeTables::joiningTypeName(int v) { return nameOf(gl_arrJoiningTypeNames, v); }
const char* UnicodeTables::decompositionTagName(int v) { return nameOf(gl_arrDecompositionNames, v); }
const char* UnicodeTables::scriptName(int v) { return nameOf(gl_arrScriptNames, v); }
const char* UnicodeTables::versionName(int v) { return nameOf(gl_arrVersionNames, v); }

}  // namespace Kolm
""" % (LOW_LIMIT, LOW_SHIFT, LOW_SHIFT, (1 << LOW_SHIFT) - 1,
       LOW_FIRST_STAGE, LOW_LIMIT, HIGH_SHIFT, LOW_SHIFT, (1 << HIGH_SHIFT) - 1,
       LOW_SHIFT, LOW_SHIFT, (1 << LOW_SHIFT) - 1))
    return "".join(out)


def write_file(path, text):
    # Binary mode with explicit newlines: identical bytes on every platform.
    with open(path, "wb") as f:
        f.write(text.encode("utf-8"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="/usr/share/unicode",
                        help="directory of the Unicode Character Database")
    parser.add_argument("--out-dir", default=os.path.join(here, "..", "foundation", "text"),
                        help="where UnicodeTables.h and UnicodeTables.cpp are written")
    args = parser.parse_args()
    try:
        tables = build(args.data)
    except (GeneratorError, OSError) as e:
        print("gen-unicode-tables: %s" % e, file=sys.stderr)
        return 1
    write_file(os.path.join(args.out_dir, "UnicodeTables.h"), write_header(tables))
    write_file(os.path.join(args.out_dir, "UnicodeTables.cpp"), write_source(tables))
    return 0


if __name__ == "__main__":
    sys.exit(main())
