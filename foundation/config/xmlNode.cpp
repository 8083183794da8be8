/*
 * Gives every configuration node its name, parent link, path and lock lookup, and lets a structure
 * register, in declaration order, the members built with it as parent. Comparison, reset, value
 * check, save decision, writing and assignment of a structure each walk that child list in order.
 * Assignment pairs children by position, so the two structures must be declared alike.
 */
#include "foundation/config/xmlNode.h"

#include <algorithm>

#include "foundation/config/ConfigParser.h"

namespace Kolm {

// ---------------------------------------------------------------- xmlNode

xmlNode::xmlNode(xmlContainer* parent, const String& name) : m_name(name), m_parent(parent) {
    // The child is registered while its xmlNode base is being built, before the derived node's own
    // construction has run.
    if (m_parent) m_parent->zAddChild(this);
}

xmlNode::~xmlNode() = default;

bool xmlNode::xIsDoubleRoot() const { return m_parent ? m_parent->xIsDoubleRoot() : false; }

xmlNode& xmlNode::operator=(const xmlNode& other) {
    if (this != &other) zAssign(other);
    return *this;
}

Path xmlNode::xFullXMLPath() const {
    std::vector<String> names;
    for (const xmlNode* node = this; node; node = node->m_parent)
        names.push_back(node->m_parent ? node->m_parent->zChildPathName(node) : node->m_name);
    Path path = Path::root();
    for (auto it = names.rbegin(); it != names.rend(); ++it) path /= *it;
    return path;
}

bool xmlNode::xIsLocked() const {
    for (const xmlNode* node = this; node; node = node->m_parent)
        if (node->m_lock != LockInherit) return node->m_lock == Locked;
    return false;
}

Error xmlNode::zErrNodeValueAbsent() { return Error(Error::XmlCfgNodeMissed, "Mandatory value absent"); }

void xmlNode::zCheckName(const String& name) const {
    if (name.isEmpty()) throw zNodeError(Error::InvalidArgument, "XML node has empty name");
    if (ConfigParser::needCDATA(name)) throw zNodeError(Error::InvalidArgument, "XML node contains special character");
}

Error xmlNode::zNodeError(int code, const String& text) const {
    Error error(code, text);
    error << xFullXMLPath();
    return error;
}

// ------------------------------------------------------------ xmlContainer

String xmlContainer::zChildPathName(const xmlNode* child) const { return child->xName(); }

// --------------------------------------------------------------- xmlStruct

xmlStruct::xmlStruct(xmlContainer* parent, const String& name) : xmlContainer(parent, name) {}

void xmlStruct::zAddChild(xmlNode* child) {
    const String& name = child->xName();
    child->zCheckName(name);
    // Names must be unique within a structure because xChild finds children by name. m_children
    // keeps registration order, which is declaration order and so writing order.
    for (const xmlNode* existing : m_children)
        if (existing->xName() == name) throw child->zNodeError(Error::InvalidArgument, "XML node duplicated");
    m_children.push_back(child);
}

xmlNode* xmlStruct::xChild(const String& name) const {
    for (xmlNode* child : m_children)
        if (child->xName() == name) return child;
    return nullptr;
}

bool xmlStruct::operator==(const xmlNode& other) const {
    const auto* o = dynamic_cast<const xmlStruct*>(&other);
    if (!o || o->xNodeType() != StructNode || o->m_children.size() != m_children.size()) return false;
    // Children are compared by position, not by name; locks are not compared.
    for (size_t i = 0; i < m_children.size(); ++i)
        if (!(*m_children[i] == *o->m_children[i])) return false;
    return true;
}

void xmlStruct::xReset() {
    m_lock = LockInherit;
    for (xmlNode* child : m_children) child->xReset();
}

int xmlStruct::zNeedSave() const {
    // -123 lies below every child result, so a structure without children reports -123. Otherwise
    // the highest result wins: children giving 0 and -1 give 0, and all -1 give -1.
    int need = -123;
    for (const xmlNode* child : m_children) need = std::max(need, child->zNeedSave());
    return need;
}

void xmlStruct::zCheckValued() const {
    for (const xmlNode* child : m_children) child->zCheckValued();
}

// A structure below the root is left out when it holds nothing to write.
// Inside a forced structure (an array element) every child is written: an
// element is read back from its own text alone, so a value left out there
// would be missing, not inherited. A locked structure is written only for
// the children it leaves unlocked: their personal values must survive a
// store like any other.
void xmlStruct::zStoreNode(int indent, String& out, bool schema, bool force) const {
    if (!schema && indent > 0 && !force && zNeedSave() < 1) return;
    String inner;
    // Children are written into `inner` first so that a locked structure can drop itself when none
    // of them wrote anything.
    for (const xmlNode* child : m_children) child->zStoreNode(indent + 1, inner, schema, force);
    if (!schema && indent > 0 && xIsLocked() && inner.isEmpty()) return;
    const String tabs(Char('\t'), indent);
    out += tabs;
    out += String("<%1>\n").a(m_name);
    out += inner;
    out += tabs;
    out += String("</%1>\n").a(m_name);
}

void xmlStruct::zAssign(const xmlNode& other) {
    const auto* o = dynamic_cast<const xmlStruct*>(&other);
    if (!o) throw errInvalidArgument("xmlStruct::operator= : different node type") << xFullXMLPath();
    *this = *o;
}

xmlStruct& xmlStruct::operator=(const xmlStruct& other) {
    if (this == &other) return *this;
    if (m_children.size() != other.m_children.size())
        throw errInvalidArgument("xmlStruct::operator= : zChildNodes.size() != o.zChildNodes.size()");
    // Children are paired by position and assigned one by one; the name is kept and the lock is
    // copied.
    for (size_t i = 0; i < m_children.size(); ++i) m_children[i]->zAssign(*other.m_children[i]);
    m_lock = other.m_lock;
    return *this;
}

}  // namespace Kolm
