#pragma once

#include <memory>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/config/xmlNode.h"

namespace Kolm {

// A list of identical structure elements. It is declared with a name made of
// the array's own name, '/' and the name of each element ("hba/host").
//
// Under a two-layer root the array keeps two lists: the elements of the
// global layer and the personal ones. The global list is current until the
// first change, which switches to the personal list; a plain array then
// starts from copies of the global elements, while an accumulative array
// adds personal elements after the global ones, which stay read-only (their
// indices come first).
class KOLM_API xmlProtoArray : public xmlContainer {
public:
    xmlProtoArray(xmlContainer* parent, const String& nameAndElement, bool accumulative);
    ~xmlProtoArray() override;

    NodeType xNodeType() const override { return ArrayNode; }
    bool operator==(const xmlNode& other) const override;
    void xReset() override;
    int zNeedSave() const override;
    void zCheckValued() const override;
    void zStoreNode(int indent, String& out, bool schema, bool force) const override;
    // Elements are registered by the list operations themselves.
    void zAddChild(xmlNode* child) override;
    String zChildPathName(const xmlNode* child) const override;
    void zAssign(const xmlNode& other) override;

    virtual int xSize() const;
    virtual void xInsert(int index);
    virtual void xErase(int index);
    virtual void xSwap(int a, int b);
    virtual bool xHasLocal() const { return m_localCurrent; }
    virtual int xGlobalElementCount() const;
    virtual int zFindElement(const xmlNode* element) const;
    // Makes the personal list current, once, and only under a two-layer
    // root; `copy` fills it with copies of the global elements unless the
    // array is accumulative.
    virtual void zSwitchToLocal(bool copy);
    // A new element at the end of the current list (used by the reader).
    virtual xmlStruct* zAppendToCurrent();
    virtual xmlStruct* zElement(int index);
    virtual const xmlStruct* zConstElement(int index) const;

    // Inserts or erases at the end until the size is n; a negative n asks
    // for at least -n elements and never erases.
    void xResize(int n);
    const String& xElementName() const { return m_elementName; }
    // Accumulative and holding elements of the global layer.
    bool xIsAccumalative() const { return m_accumulative && m_hasGlobal; }
    bool xHasGlobalElements() const { return m_hasGlobal; }
    void zSetGlobalElements(bool on) { m_hasGlobal = on; }

    // Validates an index; index == xSize() is allowed (insertion at the
    // end). For writing, global elements of an accumulative array are
    // refused with code 13.
    void zCheckIndex(int index, bool forWrite) const;
    // The index in the current list for a write at `index`.
    int zActiveIndex(int index) const;
    Error zErrElementLocked(int index) const;

protected:
    using Element = std::unique_ptr<xmlStruct>;
    using List = std::vector<Element>;

    // A new element with this array as parent and the element name.
    virtual Element zNewElement() = 0;
    Element zCopyElement(const xmlStruct* from);
    List& zCurrentList() { return m_localCurrent ? m_local : m_global; }
    const List& zCurrentList() const { return m_localCurrent ? m_local : m_global; }
    // Reading with an index below the size (operator[] and friends).
    void zCheckReadIndex(int index) const;
    // Appends the array's text around each element, or the schema example.
    void zStoreElements(int indent, String& out) const;
    void zStoreSchema(int indent, String& out) const;

private:
    static String zSplitName(const String& nameAndElement, bool elementPart);
    // Global elements come first and are read-only.
    bool zAcc() const { return xIsAccumalative() && xIsDoubleRoot(); }
    int zGlobalOffset() const { return zAcc() ? static_cast<int>(m_global.size()) : 0; }

    String m_elementName;
    bool m_accumulative;
    bool m_hasGlobal = false;
    bool m_localCurrent = false;
    List m_local;
    List m_global;
};

// An array of elements of type T, which derives from xmlStruct and is
// constructed from a container and a name.
template <class T>
class xmlArray : public xmlProtoArray {
public:
    xmlArray(xmlContainer* parent, const String& nameAndElement, bool accumulative = false)
        : xmlProtoArray(parent, nameAndElement, accumulative) {}

    T& operator[](int index) {
        zCheckReadIndex(index);
        return xDeref(zElement(index));
    }
    const T& operator[](int index) const {
        zCheckReadIndex(index);
        return xDeref(zConstElement(index));
    }

    xmlArray& operator=(const xmlArray& other) {
        zAssign(other);
        return *this;
    }

protected:
    Element zNewElement() override { return Element(new T(this, xElementName())); }

private:
    template <class P>
    static auto& xDeref(P* element) {
        if (!element) throw errObjectIsClosed("operator [] value is NULL");
        return *static_cast<std::conditional_t<std::is_const_v<P>, const T, T>*>(element);
    }
};

}  // namespace Kolm
