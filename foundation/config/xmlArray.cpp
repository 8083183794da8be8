/*
 * Keeps an array's elements in two owned lists, global and personal, and maps one public index
 * onto them. Every read goes through zConstElement, which picks the list and the offset. Every
 * write first checks the index, switches once to the personal list, then edits the current list at
 * zActiveIndex. Outside a two-layer root only m_global is ever current. zNeedSave compares the two
 * lists to decide whether anything is written.
 */
#include "foundation/config/xmlArray.h"

#include <utility>

namespace Kolm {

// Cuts at the first '/': "hba/host" gives "hba" with elementPart false and "host" with it true. A
// name without '/' throws before any node is built.
String xmlProtoArray::zSplitName(const String& nameAndElement, bool elementPart) {
    const StringReader slash = nameAndElement.indexOf(Char('/'));
    if (!slash.found()) throw Error(Error::InvalidArgument, "xmlArray name has no splitter '/'") << nameAndElement;
    return elementPart ? nameAndElement.mid(slash.cur.chars + 1) : nameAndElement.left(slash.cur.chars);
}

xmlProtoArray::xmlProtoArray(xmlContainer* parent, const String& nameAndElement, bool accumulative)
    : xmlContainer(parent, zSplitName(nameAndElement, false)),
      m_elementName(zSplitName(nameAndElement, true)),
      m_accumulative(accumulative) {
    // A structure parent checks the array's own name when it registers the array; the element name
    // is registered nowhere, so it is checked here.
    zCheckName(m_elementName);
}

xmlProtoArray::~xmlProtoArray() = default;

// Each element is built with this array as parent and so lands here; the lists, not a child
// registry, own and find the elements.
void xmlProtoArray::zAddChild(xmlNode*) {}

// An element is named by its index, as "host[1]"; an element in neither list gets -1.
String xmlProtoArray::zChildPathName(const xmlNode* child) const {
    return String("%1[%2]").a(child->xName()).a(zFindElement(child));
}

// ------------------------------------------------------------- indexing

int xmlProtoArray::xGlobalElementCount() const { return m_hasGlobal ? static_cast<int>(m_global.size()) : 0; }

// When global elements sit ahead of personal ones, both lists count: 2 global and 1 personal give
// 3. Otherwise only the current list counts.
int xmlProtoArray::xSize() const {
    if (zAcc()) return static_cast<int>(m_global.size() + m_local.size());
    return static_cast<int>(zCurrentList().size());
}

// The upper bound is inclusive so that insertion at the end passes. With 2 read-only global
// elements, a write at 0 or 1 is refused and a write at 2 passes.
void xmlProtoArray::zCheckIndex(int index, bool forWrite) const {
    if (index < 0 || index > xSize()) throw errOutOfRange(String("xmlArray index %1 of %2").a(index).a(xSize())) << xFullXMLPath();
    if (forWrite && index < zGlobalOffset()) throw zErrElementLocked(index);
}

void xmlProtoArray::zCheckReadIndex(int index) const {
    if (index < 0 || index >= xSize()) throw errOutOfRange(String("xmlArray index %1 of %2").a(index).a(xSize())) << xFullXMLPath();
}

int xmlProtoArray::zActiveIndex(int index) const {
    zCheckIndex(index, true);
    // Example: with offset 2, index 3 is position 1 in m_local.
    return index - zGlobalOffset();
}

Error xmlProtoArray::zErrElementLocked(int index) const {
    Error error(Error::AccessDenied, "Access to global array elements is denied. Index: ");
    error << index;
    return error;
}

xmlStruct* xmlProtoArray::zElement(int index) {
    return const_cast<xmlStruct*>(static_cast<const xmlProtoArray*>(this)->zConstElement(index));
}

const xmlStruct* xmlProtoArray::zConstElement(int index) const {
    zCheckReadIndex(index);
    const int offset = zGlobalOffset();
    // Example with 2 global and 3 personal elements: index 1 is m_global[1] and index 4 is
    // m_local[2].
    if (offset > 0) return index < offset ? m_global[index].get() : m_local[index - offset].get();
    return zCurrentList()[index].get();
}

int xmlProtoArray::zFindElement(const xmlNode* element) const {
    const int n = xSize();
    for (int i = 0; i < n; ++i)
        if (zConstElement(i) == element) return i;
    return -1;
}

// ------------------------------------------------------------ changes

xmlProtoArray::Element xmlProtoArray::zCopyElement(const xmlStruct* from) {
    // A null element copies as null; otherwise a fresh element takes the state of `from` child by
    // child, lock included.
    if (!from) return nullptr;
    Element copy = zNewElement();
    *copy = *from;
    return copy;
}

void xmlProtoArray::zSwitchToLocal(bool copy) {
    if (m_localCurrent || !xIsDoubleRoot()) return;
    List local;
    // An accumulative array starts its personal list empty, because its global elements stay
    // visible ahead of it.
    if (copy && !m_accumulative)
        for (const Element& element : m_global) local.push_back(zCopyElement(element.get()));
    m_local = std::move(local);
    m_localCurrent = true;
}

xmlStruct* xmlProtoArray::zAppendToCurrent() {
    List& list = zCurrentList();
    // No switch happens here, unlike in xInsert: the element goes to whichever list is current.
    list.push_back(zNewElement());
    return list.back().get();
}

void xmlProtoArray::xInsert(int index) {
    zCheckIndex(index, true);
    // The index is checked and the element built before the switch, so a refused index or a
    // failing construction leaves the lists untouched.
    Element element = zNewElement();
    zSwitchToLocal(true);
    List& list = zCurrentList();
    list.insert(list.begin() + zActiveIndex(index), std::move(element));
}

void xmlProtoArray::xErase(int index) {
    // The read check comes first, because index xSize() passes the write check but has no element
    // to erase.
    zCheckReadIndex(index);
    zCheckIndex(index, true);
    zSwitchToLocal(true);
    List& list = zCurrentList();
    list.erase(list.begin() + zActiveIndex(index));
}

void xmlProtoArray::xSwap(int a, int b) {
    zCheckReadIndex(a);
    zCheckReadIndex(b);
    zCheckIndex(a, true);
    zCheckIndex(b, true);
    zSwitchToLocal(true);
    List& list = zCurrentList();
    std::swap(list[zActiveIndex(a)], list[zActiveIndex(b)]);
}

void xmlProtoArray::xResize(int n) {
    // Example: n = -3 on 1 element inserts two; n = 2 on 4 elements erases the last two; n = -3 on
    // 5 elements does nothing.
    const int target = n < 0 ? -n : n;
    while (xSize() < target) xInsert(xSize());
    if (n >= 0)
        while (xSize() > n) xErase(xSize() - 1);
}

void xmlProtoArray::xReset() {
    m_lock = LockInherit;
    m_global.clear();
    m_local.clear();
    // After a reset the global list is current again and holds no global elements.
    m_hasGlobal = false;
    m_localCurrent = false;
}

void xmlProtoArray::zAssign(const xmlNode& other) {
    const auto* o = dynamic_cast<const xmlProtoArray*>(&other);
    if (!o) throw errInvalidArgument("xmlArray::operator= : different node type") << xFullXMLPath();
    if (o == this) return;
    // The copies are built before this array changes, so a failing copy leaves it as it was. The
    // switch makes no copies because the current list is replaced whole.
    List copies;
    for (int i = 0; i < o->xSize(); ++i) copies.push_back(zCopyElement(o->zConstElement(i)));
    zSwitchToLocal(false);
    zCurrentList() = std::move(copies);
    m_lock = o->m_lock;
}

// ------------------------------------------------------ comparing, saving

bool xmlProtoArray::operator==(const xmlNode& other) const {
    const auto* o = dynamic_cast<const xmlProtoArray*>(&other);
    if (!o || o->xSize() != xSize()) return false;
    for (int i = 0; i < xSize(); ++i) {
        const xmlStruct* a = zConstElement(i);
        const xmlStruct* b = o->zConstElement(i);
        // A null element equals only a null one at the same index; element names and locks are not
        // compared.
        if (!a || !b) {
            if (a != b) return false;
        } else if (!(*a == *b)) {
            return false;
        }
    }
    return true;
}

void xmlProtoArray::zCheckValued() const {
    for (int i = 0; i < xSize(); ++i)
        if (const xmlStruct* element = zConstElement(i)) element->zCheckValued();
}

int xmlProtoArray::zNeedSave() const {
    if (!xIsDoubleRoot()) return xSize() > 0 ? 1 : 0;
    if (xIsAccumalative()) return m_local.empty() ? 0 : 1;
    if (!m_hasGlobal) return m_localCurrent ? 1 : 0;
    // Example: a plain array whose personal copies equal its 2 global elements returns -1 and is
    // left out, while changing or dropping one returns 1.
    if (!m_localCurrent) return 0;
    if (m_local.size() != m_global.size()) return 1;
    for (size_t i = 0; i < m_local.size(); ++i) {
        const xmlStruct* a = m_local[i].get();
        const xmlStruct* b = m_global[i].get();
        if (!a || !b ? a != b : !(*a == *b)) return 1;
    }
    return -1;
}

void xmlProtoArray::zStoreNode(int indent, String& out, bool schema, bool force) const {
    if (schema) {
        zStoreSchema(indent, out);
        return;
    }
    // The root (indent 0) is always written. Below it, a locked array writes nothing, and neither
    // does an unforced one with nothing new.
    if (indent > 0) {
        if (xIsLocked()) return;
        if (!force && zNeedSave() < 1) return;
    }
    zStoreElements(indent, out);
}

// Only the personal elements of an accumulative array are written: the
// global ones come back from the global file.
void xmlProtoArray::zStoreElements(int indent, String& out) const {
    const String tabs(Char('\t'), indent);
    out += tabs;
    out += String("<%1>\n").a(m_name);
    // Starting at zGlobalOffset skips the read-only global elements. Each remaining element is
    // forced, so all its children are written; a null one becomes an empty tag.
    for (int i = zGlobalOffset(); i < xSize(); ++i) {
        if (const xmlStruct* element = zConstElement(i)) {
            element->zStoreNode(indent + 1, out, false, true);
        } else {
            out += String(Char('\t'), indent + 1);
            out += String("<%1/>\n").a(m_elementName);
        }
    }
    out += tabs;
    out += String("</%1>\n").a(m_name);
}

void xmlProtoArray::zStoreSchema(int indent, String& out) const {
    const String tabs(Char('\t'), indent);
    const String inner(Char('\t'), indent + 1);
    out += tabs;
    out += String("<%1 type=\"array\">\n").a(m_name);
    out += inner;
    out += "<array_element_example> <!-- remove <element_example> node to use example element-->\n\n";
    // The example is a detached element: the array itself stays as it is.
    const Element example = const_cast<xmlProtoArray*>(this)->zNewElement();
    example->zStoreNode(indent + 1, out, true, false);
    out += "\n";
    out += inner;
    out += "</array_element_example>\n";
    out += tabs;
    out += String("</%1>\n").a(m_name);
}

}  // namespace Kolm
