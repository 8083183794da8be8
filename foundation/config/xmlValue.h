#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/base/Buffer.h"
#include "foundation/base/Error.h"
#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/config/xmlNode.h"
#include "foundation/net/IpAddrMask.h"
#include "foundation/time/TimeStamp.h"

namespace Kolm {

// A node holding one typed value. A value declared with a default starts at
// it; one declared without is mandatory: reading it before it was loaded or
// set throws 6201 with its path.
class KOLM_API xmlProtoValue : public xmlNode {
public:
    xmlProtoValue(xmlContainer* parent, const String& name, bool hasDefault);

    NodeType xNodeType() const override { return ValueNode; }
    void zCheckValued() const override;
    void zStoreNode(int indent, String& out, bool schema, bool force) const override;

    // The type name written in schema text ("int32", "string", ...).
    virtual const char* zTypeName() const = 0;
    // False when the text is no value of the type; the value is then unchanged.
    virtual bool zFromStr(const String& text) = 0;
    virtual String zToStr() const = 0;
    virtual String zDefaultStr() const = 0;
    // The current value becomes the global layer's value.
    virtual void zFixGlobal() = 0;
    // An element without text: only a string takes it (as the empty text).
    virtual void zLoadAsNull() {}
    virtual bool zTakesNull() const { return false; }

    // Loads text of a layer: 1 personal (or a single file), 0 defaults text
    // (or the global file without defaults), -1 global file after defaults.
    // A locked node ignores every layer but 0. Text that does not convert
    // throws 6203 naming the type, the path and the text.
    void zLoadValue(const String& text, int level);
    // The same for an element without text, with the same layer and lock
    // rules.
    void zLoadNull(int level);

    bool xHasDefault() const { return m_hasDefault; }
    bool xIsValued() const { return m_valued; }
    bool xHasGlobal() const { return m_hasGlobal; }
    // A secret (a password) never appears in an error text, and a file that
    // stores one is created readable by its owner only.
    bool xIsSecret() const { return m_secret; }
    void xSetSecret(bool on) { m_secret = on; }

protected:
    void zCopyFlags(const xmlProtoValue& other);

    bool m_hasDefault;
    bool m_valued = false;
    bool m_hasGlobal = false;
    bool m_secret = false;
};

// Equality of stored values as the save decision sees it: doubles exactly,
// texts and bytes by content.
inline bool xmlSameValue(const Buffer<char, 512>& a, const Buffer<char, 512>& b) {
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.constData(), b.constData(), a.size()) == 0);
}
template <class T>
bool xmlSameValue(const T& a, const T& b) {
    return a == b;
}

// A value of type T with its default, current and global-layer values.
// Writing through xSet() marks the value as given.
template <class T>
class xmlValue : public xmlProtoValue {
public:
    // A mandatory value.
    xmlValue(xmlContainer* parent, const String& name) : xmlProtoValue(parent, name, false), m_default(), m_value(), m_global() {}
    xmlValue(xmlContainer* parent, const String& name, const T& def)
        : xmlProtoValue(parent, name, true), m_default(def), m_value(def), m_global() {}

    bool operator==(const xmlNode& other) const override {
        const auto* o = dynamic_cast<const xmlValue<T>*>(&other);
        if (!o || std::strcmp(zTypeName(), o->zTypeName()) != 0) return false;
        return xmlSameValue(xValue(), o->xValue());
    }
    void xReset() override {
        m_valued = false;
        m_hasGlobal = false;
        m_lock = LockInherit;
        m_value = m_default;
        m_global = T();
    }
    int zNeedSave() const override {
        if (m_hasGlobal) return xmlSameValue(m_value, m_global) ? -1 : 1;
        if (!m_hasDefault) return 1;
        return xmlSameValue(m_value, m_default) ? 0 : 1;
    }
    void zAssign(const xmlNode& other) override {
        const auto* o = dynamic_cast<const xmlValue<T>*>(&other);
        if (!o) throw errInvalidArgument("xmlValue::operator= : different node type") << xFullXMLPath();
        zCopyFlags(*o);
        m_default = o->m_default;
        m_value = o->m_value;
        m_global = o->m_global;
    }
    void zFixGlobal() override { m_global = m_value; }

    // The current value; a mandatory value never given throws 6201.
    const T& xValue() const {
        zCheckValued();
        return m_value;
    }
    void xSet(const T& value) {
        m_value = value;
        m_valued = true;
    }
    const T& xDefault() const { return m_default; }
    const T& xGlobal() const { return m_global; }
    operator const T&() const { return xValue(); }  // NOLINT: reads like the value it holds

protected:
    T m_default;
    T m_value;
    T m_global;
};

class KOLM_API xmlInt : public xmlValue<int> {
public:
    using xmlValue<int>::xmlValue;
    xmlInt& operator=(int value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "int32"; }
    // "0x" followed by hexadecimal digits, or a decimal number; either
    // signed or unsigned 32-bit (kept as its bit pattern).
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
    // Guarded conversions: 6005 "Value is negative" / "Value is too big".
    unsigned int xAsUnsigned() const;
    short xAsShort() const;
};

class KOLM_API xmlInt64 : public xmlValue<long long> {
public:
    using xmlValue<long long>::xmlValue;
    xmlInt64& operator=(long long value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "int64"; }
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
    unsigned long long xAsUnsigned() const;
    int xAsInt() const;
};

class KOLM_API xmlBool : public xmlValue<bool> {
public:
    using xmlValue<bool>::xmlValue;
    xmlBool& operator=(bool value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "bool"; }
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
};

class KOLM_API xmlDouble : public xmlValue<double> {
public:
    using xmlValue<double>::xmlValue;
    xmlDouble& operator=(double value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "double"; }
    bool zFromStr(const String& text) override;
    // 24 significant digits, so that the text reads back as the same double.
    String zToStr() const override;
    String zDefaultStr() const override;
};

class KOLM_API xmlString : public xmlValue<String> {
public:
    using xmlValue<String>::xmlValue;
    xmlString& operator=(const String& value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "string"; }
    // The text as it is, white space included.
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
    void zLoadAsNull() override;
    bool zTakesNull() const override { return true; }
};

class KOLM_API xmlTimeStamp : public xmlValue<TimeStamp> {
public:
    using xmlValue<TimeStamp>::xmlValue;
    xmlTimeStamp& operator=(const TimeStamp& value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "timestamp"; }
    // ISO date and time; empty text is the null time stamp.
    bool zFromStr(const String& text) override;
    // UTC ISO text ending in 'Z'; milliseconds only when the time has them.
    String zToStr() const override;
    String zDefaultStr() const override;
    static String zStampText(const TimeStamp& stamp);
};

// Bytes, written as Base64.
class KOLM_API xmlBinary : public xmlValue<Buffer<char, 512> > {
public:
    using Bytes = Buffer<char, 512>;
    using xmlValue<Bytes>::xmlValue;
    xmlBinary& operator=(const Bytes& value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "binary"; }
    // Base64 text of whole groups; white space around it is ignored.
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
    // Marks the value as given and hands out the bytes for filling in place.
    Bytes& dataIn();
};

// An IPv4 network, written "a.b.c.d/bits".
class KOLM_API xmlIpAddrMask : public xmlValue<IpAddrMask> {
public:
    using xmlValue<IpAddrMask>::xmlValue;
    xmlIpAddrMask& operator=(const IpAddrMask& value) { xSet(value); return *this; }
    const char* zTypeName() const override { return "ipmask"; }
    bool zFromStr(const String& text) override;
    String zToStr() const override;
    String zDefaultStr() const override;
};

}  // namespace Kolm
