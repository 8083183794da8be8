#pragma once

#include <cstdint>
#include <vector>

#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/files/Path.h"

namespace Kolm {

class xmlContainer;

// One node of a configuration tree. Application classes declare their
// configuration as a tree of these: structures own named children, arrays
// own lists of identical structures and values hold one typed value. The
// same declaration is the schema, the configuration in memory and the
// reader and writer of its XML file.
//
// Every node remembers two layers: the global one (built-in defaults and the
// administrator's file) and the personal one; only personal differences are
// written back, and a locked node cannot be changed by the personal layer.
//
// A tree is not synchronized: it belongs to one thread at a time.
class KOLM_API xmlNode {
public:
    enum NodeType : int32_t { ValueNode = 0, StructNode = 1, ArrayNode = 2 };
    // Lock states; Inherit takes the state of the nearest parent that has one.
    enum LockState : int32_t { LockInherit = -1, Unlocked = 0, Locked = 1 };

    // A non-null parent registers the node (which checks its name).
    xmlNode(xmlContainer* parent, const String& name);
    xmlNode(const xmlNode&) = delete;

    // The virtual operations keep this order: hosts built against it call
    // them by slot.
    virtual const String& xName() const { return m_name; }
    virtual NodeType xNodeType() const = 0;
    virtual ~xmlNode();
    virtual bool operator==(const xmlNode& other) const = 0;
    // Back to the state right after construction: values at their
    // defaults, arrays empty, locks inherited.
    virtual void xReset() = 0;
    // True when the tree's root is a two-layer root; nodes ask their parent.
    virtual bool xIsDoubleRoot() const;
    // 1: must be written; 0: nothing to write; -1: equal to the global layer.
    virtual int zNeedSave() const = 0;
    // Throws 6201 when a value without default was never given one.
    virtual void zCheckValued() const = 0;
    // Appends the node's XML text at the given indentation (tabs). Schema
    // text writes every node with its type; `force` writes the node even
    // when it holds nothing new.
    virtual void zStoreNode(int indent, String& out, bool schema, bool force) const = 0;

    // Copies the state of a node of the same kind and type (never the
    // name); anything else throws errInvalidArgument.
    virtual void zAssign(const xmlNode& other) = 0;

    bool operator!=(const xmlNode& other) const { return !(*this == other); }
    // Assignment copies the state and keeps the name.
    xmlNode& operator=(const xmlNode& other);

    xmlContainer* xParent() const { return m_parent; }
    // "/" followed by every node name from the root down; an array element
    // carries its index, as in "/config/hba/host[0]/from". Errors about a
    // node name it by this path.
    Path xFullXMLPath() const;
    // The first lock state that is not LockInherit, walking up to the root.
    bool xIsLocked() const;
    int xLockState() const { return m_lock; }
    void xSetLock(int state) { m_lock = state < 0 ? LockInherit : (state > 0 ? Locked : Unlocked); }

    static Error zErrNodeValueAbsent();
    // Throws 6005 naming this node when the text cannot be a node name.
    void zCheckName(const String& name) const;
    // An error with the code and text, followed by this node's path.
    Error zNodeError(int code, const String& text) const;

protected:

    String m_name;
    xmlContainer* m_parent;
    int32_t m_lock = LockInherit;
};

// A node that owns children (structures and arrays).
class KOLM_API xmlContainer : public xmlNode {
public:
    using xmlNode::xmlNode;
    // Registers a child constructed with this container as its parent.
    virtual void zAddChild(xmlNode* child) = 0;
    // The path text of a child, as it would appear below this container.
    virtual String zChildPathName(const xmlNode* child) const;
};

// A structure: named children in declaration order. The children are
// members of the derived class; the structure only points at them.
class KOLM_API xmlStruct : public xmlContainer {
public:
    xmlStruct(xmlContainer* parent, const String& name);

    NodeType xNodeType() const override { return StructNode; }
    bool operator==(const xmlNode& other) const override;
    void xReset() override;
    int zNeedSave() const override;
    void zCheckValued() const override;
    void zStoreNode(int indent, String& out, bool schema, bool force) const override;
    void zAddChild(xmlNode* child) override;
    void zAssign(const xmlNode& other) override;

    // Requires the same number of children; copies them pairwise.
    xmlStruct& operator=(const xmlStruct& other);

    const std::vector<xmlNode*>& xChildren() const { return m_children; }
    // The child with exactly this name, or null.
    xmlNode* xChild(const String& name) const;

protected:
    std::vector<xmlNode*> m_children;
};

}  // namespace Kolm
