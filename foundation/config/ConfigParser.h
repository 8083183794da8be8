#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"

struct XML_ParserStruct;

namespace Kolm {

class xmlNode;
class xmlRoot;

// One expat parser reading UTF-8, turned into four events. Of the attributes
// only "Value" (the text) and "Lock" (a boolean) are handed on.
//
// Configuration files come from places other people may write to, so the
// parser takes no more from the document than elements, attributes, text and
// comments: entity declarations, external entities and external document
// types are refused (no entity expansion, no file inclusion, no text
// silently skipped), and so is nesting deeper than MaxDepth elements.
class KOLM_API ExpadParser {
public:
    static constexpr int MaxDepth = 1000;
    // The "Lock" attribute was present but no boolean.
    static constexpr int LockInvalid = -2;

    ExpadParser();
    ExpadParser(const ExpadParser&) = delete;
    ExpadParser& operator=(const ExpadParser&) = delete;
    virtual ~ExpadParser();

    // `value` is null without a "Value" attribute; `lock` is -1 without a
    // "Lock" attribute, else 0 or 1 (LockInvalid for other text).
    virtual void onElementStart(const String& name, const String& value, int lock) = 0;
    virtual void onElementEnd(const String& name) = 0;
    virtual void onCharacterData(String text) = 0;
    virtual void onComment(const String& text) = 0;

    // The parser's own input buffer of `size` bytes (null when it cannot
    // have one), for parseBuffer.
    char* allocBuffer(int size);
    // The last parse error: expat's message, the line and the source.
    String errMsg(const String& source) const;
    // The "Lock" text of the element being opened.
    const String& lockText() const { return m_lockText; }
    // The line where a handler's Error was thrown (0 when none was).
    int errorLine() const { return m_errorLine; }

protected:
    // False on malformed or refused XML (errMsg tells why). An Error thrown
    // by a handler stops the parse and is rethrown from here.
    bool parseText(const char* text, int length, bool final);
    bool parseBuffer(int length, bool final);

private:
    struct FreeParser {
        void operator()(XML_ParserStruct* parser) const;
    };
    bool xFinish(int status);
    void xRefuse(const char* why);
    void xFail(const Error& error);

    static void xStart(void* self, const char* name, const char** attributes);
    static void xEnd(void* self, const char* name);
    static void xText(void* self, const char* text, int length);
    static void xComment(void* self, const char* text);
    static void xEntityDecl(void* self, const char* name, int isParameter, const char* value, int valueLength,
                            const char* base, const char* systemId, const char* publicId, const char* notation);
    static void xDoctype(void* self, const char* name, const char* systemId, const char* publicId, int hasInternalSubset);
    static void xSkippedEntity(void* self, const char* name, int isParameter);
    static int xExternalEntity(XML_ParserStruct* parser, const char* context, const char* base, const char* systemId,
                               const char* publicId);

    std::unique_ptr<XML_ParserStruct, FreeParser> m_parser;
    int m_depth = 0;
    // Why the parse was refused (empty when expat found the fault itself).
    String m_refusal;
    std::unique_ptr<Error> m_handlerError;
    String m_lockText;
    int m_errorLine = 0;
};

// Reads configuration XML into a tree: each element is looked up below the
// node of its parent element; values take their element's text.
class KOLM_API ConfigParser : public ExpadParser {
public:
    ConfigParser() = default;

    // The root stands for the document's outermost element, whatever its
    // name. `level` is the layer (see xmlProtoValue::zLoadValue).
    bool parse(xmlRoot* root, const char* text, int length, int level);
    // The same for `bufferedLength` bytes already in allocBuffer's buffer.
    bool parse(xmlRoot* root, int bufferedLength, int level);

    void onElementStart(const String& name, const String& value, int lock) override;
    void onElementEnd(const String& name) override;
    void onCharacterData(String text) override;
    void onComment(const String& text) override;

    // Tab, line feed, carriage return, '"', '&', '<' or '>'.
    static bool needCDATA(const String& text);

private:
    void xBegin(xmlRoot* root, int level);
    xmlNode* xFindNode(const String& name);
    void xPrepare(xmlNode* node, int lock);

    std::vector<xmlNode*> m_stack;
    int m_level = 1;
    // The text of the value element being read: the "Value" attribute
    // followed by the character data.
    std::string m_text;
    bool m_textIsNull = true;
    bool m_textPresent = false;
};

}  // namespace Kolm
