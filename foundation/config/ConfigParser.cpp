/*
 * Turns expat's callbacks into four events and feeds them into a configuration tree. ExpadParser
 * owns the expat parser and registers static handlers that cast the user-data pointer back to the
 * object. Forbidden constructs are refused by stopping the parser with a message. Any Error thrown
 * by a handler is held until expat returns and is then rethrown by xFinish. ConfigParser keeps a
 * stack with one node per open element, starting with the root; each element's node is looked up
 * below the top of the stack, and a value element's text is gathered until its end tag loads it at
 * the parse's level. xBegin resets the stack and the text state before every parse.
 */
#include "foundation/config/ConfigParser.h"

// The protection calls against entity amplification are declared only for
// a library built with DTD support, which the system's expat is.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

#include <cstring>

#include "foundation/base/NumberParse.h"
#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/config/xmlValue.h"

namespace Kolm {

// ------------------------------------------------------------- ExpadParser

void ExpadParser::FreeParser::operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }

ExpadParser::ExpadParser() : m_parser(XML_ParserCreate("UTF-8")) {
    XML_Parser p = m_parser.get();
    // Creation failure throws before any handler is registered, so no object with a null parser
    // ever exists.
    if (!p) throw Error(Error::GeneralSystemFailure, "Expad parses create failed");
    // Every static handler casts this pointer back to the object, which is why the class cannot be
    // copied.
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &ExpadParser::xStart, &ExpadParser::xEnd);
    XML_SetCharacterDataHandler(p, &ExpadParser::xText);
    XML_SetCommentHandler(p, &ExpadParser::xComment);
    XML_SetEntityDeclHandler(p, &ExpadParser::xEntityDecl);
    XML_SetExternalEntityRefHandler(p, &ExpadParser::xExternalEntity);
    XML_SetStartDoctypeDeclHandler(p, &ExpadParser::xDoctype);
    XML_SetSkippedEntityHandler(p, &ExpadParser::xSkippedEntity);
    // Parameter entities are never read, so a document type subset cannot bring in text through
    // them.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    // Entity declarations are refused anyway; this caps what the parser
    // itself may expand should one ever get through.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, 10.0f);
    // The amplification cap only takes effect once expanded output passes 1 MiB (1024 * 1024
    // bytes); below that any ratio is accepted.
    XML_SetBillionLaughsAttackProtectionActivationThreshold(p, 1024 * 1024);
}

ExpadParser::~ExpadParser() = default;

char* ExpadParser::allocBuffer(int size) { return static_cast<char*>(XML_GetBuffer(m_parser.get(), size)); }

String ExpadParser::errMsg(const String& source) const {
    XML_Parser p = m_parser.get();
    // A handler's refusal replaces expat's own message, because a stopped parser only reports that
    // parsing was aborted.
    String message = m_refusal;
    if (message.isEmpty()) {
        const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(p));
        message = String(text ? text : "<NULL>");
    }
    // For example: "Entity declarations are not allowed", then "line: 3", then the source text,
    // each on its own line.
    message += String("\nline: %1").a(static_cast<long long>(XML_GetCurrentLineNumber(p)));
    message += String("\n");
    message += source;
    return message;
}

bool ExpadParser::parseText(const char* text, int length, bool final) {
    // A null text becomes an empty string so expat is never handed a null pointer.
    return xFinish(XML_Parse(m_parser.get(), text ? text : "", length, final));
}

bool ExpadParser::parseBuffer(int length, bool final) { return xFinish(XML_ParseBuffer(m_parser.get(), length, final)); }

bool ExpadParser::xFinish(int status) {
    // A handler's Error takes precedence over the status. It is cleared before the throw so a
    // later parse does not throw it again.
    if (m_handlerError) {
        Error error = *m_handlerError;
        m_handlerError.reset();
        throw error;
    }
    return status == XML_STATUS_OK;
}

// Handlers run inside expat's C code, which an exception must never cross:
// a failure is kept, the parser stopped, and the failure thrown once expat
// has returned.
void ExpadParser::xFail(const Error& error) {
    // Only the first failure and its line are kept; a failure reported after the stop leaves them
    // unchanged.
    if (!m_handlerError) {
        m_handlerError = std::make_unique<Error>(error);
        m_errorLine = static_cast<int>(XML_GetCurrentLineNumber(m_parser.get()));
    }
    // XML_FALSE makes the stop final: the parse cannot be resumed.
    XML_StopParser(m_parser.get(), XML_FALSE);
}

void ExpadParser::xRefuse(const char* why) {
    // As with handler errors, only the first reason counts.
    if (m_refusal.isEmpty()) m_refusal = String(why);
    XML_StopParser(m_parser.get(), XML_FALSE);
}

void ExpadParser::xStart(void* self, const char* name, const char** attributes) {
    auto* parser = static_cast<ExpadParser*>(self);
    // The depth is counted before the check; with MaxDepth 1000, the 1001st nested element is
    // refused and never reaches onElementStart.
    if (++parser->m_depth > MaxDepth) {
        parser->xRefuse("Elements nested too deep");
        return;
    }
    try {
        String value;
        int lock = -1;
        // Reset for every element so lockText() never reports an earlier element's attribute.
        parser->m_lockText = String();
        // expat passes attributes as a null-terminated list of name/value pairs, hence the step of
        // two; every name other than Value and Lock is dropped.
        for (const char** a = attributes; a && a[0]; a += 2) {
            if (std::strcmp(a[0], "Value") == 0) {
                value = String(a[1]);
            } else if (std::strcmp(a[0], "Lock") == 0) {
                parser->m_lockText = String(a[1]);
                const String t = parser->m_lockText.trim();
                bool ok = false;
                // An unreadable lock is not an error here. It becomes LockInvalid, and
                // ConfigParser decides whether that matters.
                const bool on = Internal::toBool(reinterpret_cast<const unsigned char*>(t.constData()), t.size(), &ok);
                lock = ok ? (on ? 1 : 0) : LockInvalid;
            }
        }
        parser->onElementStart(String(name), value, lock);
    } catch (const Error& e) {
        parser->xFail(e);
    } catch (const std::exception& e) {
        parser->xFail(Error(Error::Default, e.what()));
    }
}

void ExpadParser::xEnd(void* self, const char* name) {
    auto* parser = static_cast<ExpadParser*>(self);
    --parser->m_depth;
    try {
        parser->onElementEnd(String(name));
    } catch (const Error& e) {
        parser->xFail(e);
    } catch (const std::exception& e) {
        parser->xFail(Error(Error::Default, e.what()));
    }
}

void ExpadParser::xText(void* self, const char* text, int length) {
    auto* parser = static_cast<ExpadParser*>(self);
    try {
        parser->onCharacterData(String(text, length));
    } catch (const Error& e) {
        parser->xFail(e);
    } catch (const std::exception& e) {
        parser->xFail(Error(Error::Default, e.what()));
    }
}

void ExpadParser::xComment(void* self, const char* text) {
    auto* parser = static_cast<ExpadParser*>(self);
    try {
        parser->onComment(String(text));
    } catch (const Error& e) {
        parser->xFail(e);
    } catch (const std::exception& e) {
        parser->xFail(Error(Error::Default, e.what()));
    }
}

// Every entity declaration is refused, whether general or parameter, internal or external.
void ExpadParser::xEntityDecl(void* self, const char*, int, const char*, int, const char*, const char*, const char*,
                              const char*) {
    static_cast<ExpadParser*>(self)->xRefuse("Entity declarations are not allowed");
}

// An external document type is never read, and entities it might define
// would be skipped without a word: such a document is refused as a whole.
void ExpadParser::xDoctype(void* self, const char*, const char* systemId, const char* publicId, int) {
    // A document type with only an internal subset passes; any entity declaration inside it still
    // reaches xEntityDecl.
    if (systemId || publicId) static_cast<ExpadParser*>(self)->xRefuse("External document types are not allowed");
}

void ExpadParser::xSkippedEntity(void* self, const char*, int) {
    static_cast<ExpadParser*>(self)->xRefuse("Entity references are not allowed");
}

// Returning an error makes expat fail on any external entity reference, so nothing outside the
// text is ever opened.
int ExpadParser::xExternalEntity(XML_ParserStruct*, const char*, const char*, const char*, const char*) {
    return XML_STATUS_ERROR;
}

// ------------------------------------------------------------ ConfigParser

bool ConfigParser::needCDATA(const String& text) {
    const char* p = text.constData();
    // Scans bytes, so multi-byte UTF-8 sequences never match. For example, "a<b" gives true, while
    // "plain" and the empty text give false.
    for (int i = 0, n = text.byteSize(); i < n; ++i) {
        switch (p[i]) {
            case '\t': case '\n': case '\r': case '"': case '&': case '<': case '>': return true;
            default: break;
        }
    }
    return false;
}

void ConfigParser::xBegin(xmlRoot* root, int level) {
    // The stack starts with only the root, which xFindNode uses to recognise the outermost
    // element.
    m_stack.assign(1, root);
    m_level = level;
    m_text.clear();
    m_textIsNull = true;
    m_textPresent = false;
}

bool ConfigParser::parse(xmlRoot* root, const char* text, int length, int level) {
    xBegin(root, level);
    return parseText(text, length, true);
}

bool ConfigParser::parse(xmlRoot* root, int bufferedLength, int level) {
    xBegin(root, level);
    return parseBuffer(bufferedLength, true);
}

xmlNode* ConfigParser::xFindNode(const String& name) {
    // The outermost element maps to the root whatever its name, so <Config> and <Settings> read
    // the same.
    if (m_stack.size() == 1) return m_stack.front();
    xmlNode* top = m_stack.back();
    // Below an unknown element the whole subtree maps to null and is ignored.
    if (!top) return nullptr;
    switch (top->xNodeType()) {
        case xmlNode::StructNode: return static_cast<xmlStruct*>(top)->xChild(name);
        case xmlNode::ArrayNode: {
            auto* array = static_cast<xmlProtoArray*>(top);
            // An array only accepts elements named after its element name; any other name inside
            // it is ignored.
            if (name != array->xElementName()) return nullptr;
            // On personal layers (level above 0) a locked array takes no new elements.
            if (m_level > 0 && array->xIsLocked()) return nullptr;
            // Each matching element appends a new entry and becomes the node its children are
            // looked up in.
            return array->zAppendToCurrent();
        }
        default: return nullptr;
    }
}

// Only the administrator's layers (the defaults text and the global file)
// may lock or unlock a node: a personal file that could unlock would make
// every lock meaningless.
void ConfigParser::xPrepare(xmlNode* node, int lock) {
    // For a double-root array, a negative level clears the array first; levels of 0 or below fill
    // the global elements.
    if (node->xNodeType() == xmlNode::ArrayNode && node->xIsDoubleRoot()) {
        auto* array = static_cast<xmlProtoArray*>(node);
        if (m_level < 0) array->xReset();
        if (m_level <= 0)
            array->zSetGlobalElements(true);
        else if (!array->xIsLocked())
            // A locked array keeps showing the global elements: switching to
            // the empty personal list would hide them.
            array->zSwitchToLocal(false);
    }
    // On personal layers the Lock attribute is ignored entirely, even when it is not a boolean.
    if (m_level <= 0) {
        if (lock == LockInvalid)
            throw node->zNodeError(Error::XmlCfgTypeConverError, "Convert data to <bool> failed")
                << String("Lock \"%1\"").a(lockText());
        // A lock of -1 (no attribute) leaves the node's lock as it was.
        if (lock >= 0) node->xSetLock(lock);
    }
    // Marking the value present here means an element with neither a Value attribute nor text,
    // such as <port/>, loads null at this level.
    if (node->xNodeType() == xmlNode::ValueNode) m_textPresent = true;
}

void ConfigParser::onElementStart(const String& name, const String& value, int lock) {
    // Cleared at every start tag so text from an earlier element never leaks into this one.
    m_text.clear();
    m_textIsNull = true;
    m_textPresent = false;
    xmlNode* node = xFindNode(name);
    if (node) {
        xPrepare(node, lock);
        // The Value attribute comes first, and any character data is appended after it.
        if (node->xNodeType() == xmlNode::ValueNode && !value.isNull()) {
            m_text.assign(value.constData(), static_cast<size_t>(value.byteSize()));
            m_textIsNull = false;
        }
    }
    // Pushed even when null, so every end tag pops exactly the entry its start tag pushed.
    m_stack.push_back(node);
}

void ConfigParser::onCharacterData(String text) {
    xmlNode* top = m_stack.back();
    // Text inside structs, arrays or unknown elements is dropped, including whitespace between
    // child elements.
    if (!top || top->xNodeType() != xmlNode::ValueNode) return;
    m_textPresent = true;
    m_textIsNull = false;
    m_text.append(text.constData(), static_cast<size_t>(text.byteSize()));
}

void ConfigParser::onElementEnd(const String&) {
    xmlNode* top = m_stack.back();
    // Only a value node marked present by xPrepare loads. A null result means neither the
    // attribute nor any character data was seen.
    if (top && top->xNodeType() == xmlNode::ValueNode && m_textPresent) {
        auto* value = static_cast<xmlProtoValue*>(top);
        if (m_textIsNull)
            value->zLoadNull(m_level);
        else
            value->zLoadValue(String(m_text), m_level);
    }
    m_textPresent = false;
    m_stack.pop_back();
}

// Comments are read but carry no configuration.
void ConfigParser::onComment(const String&) {}

}  // namespace Kolm
