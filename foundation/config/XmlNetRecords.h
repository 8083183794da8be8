#pragma once

#include "foundation/base/Export.h"
#include "foundation/base/String.h"
#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlNode.h"
#include "foundation/config/xmlValue.h"
#include "foundation/net/NetParams.h"

namespace Kolm {

// Configuration records of the network settings: each is a structure of
// typed values whose defaults come from the NetParams record given to its
// constructor, so that the code decides the defaults and a configuration
// file only overrides them. NetParams records are built back from these
// (their constructors taking a record are defined with them, in this
// layer), reading every value through its mandatory-value check.
//
// Children are members, declared (and so written) in the order below.

class KOLM_API XmlThread : public xmlStruct {
public:
    XmlThread(xmlContainer* parent, const String& name, int priority, int stackSize, int queueLength,
              int systemQueueLength);
    xmlInt priority;
    xmlInt stackSize;
    xmlInt queueLength;
    xmlInt systemQueueLength;
};

// The proxy's password is a secret: it never appears in an error and a
// file storing it is created for its owner only.
class KOLM_API XmlProxy : public xmlStruct {
public:
    XmlProxy(xmlContainer* parent, const String& name, const NetParams::Proxy& defaults);
    xmlString address;
    xmlString user;
    xmlString password;
};

// Element "socket".
class KOLM_API XmlSocketConst : public xmlStruct {
public:
    XmlSocketConst(xmlContainer* parent, const NetParams::SocketConst& defaults);
    xmlInt sendBufSize;
    xmlInt recvBufSize;
};

class KOLM_API XmlSocketRuntime : public xmlStruct {
public:
    XmlSocketRuntime(xmlContainer* parent, const String& name, const NetParams::SocketRuntime& defaults);
    xmlDouble timer;
    xmlDouble sendTimeOut;
    xmlBool disableNaigle;
};

class KOLM_API XmlTcpServer : public XmlSocketRuntime {
public:
    XmlTcpServer(xmlContainer* parent, const String& name, const NetParams::ConnectionRuntime& defaults);
    xmlDouble keepAliveTime;
};

// Element "ssl". "verifyCA" and "verboseInfo" count only when given: left
// alone, the global TLS settings apply. The key's pass phrase is a secret.
class KOLM_API XmlSSL : public xmlStruct {
public:
    XmlSSL(xmlContainer* parent, const NetParams::SSL& defaults);
    xmlString mode;
    xmlBool verifyCA;
    xmlString certFile;
    xmlString certPrivateKey;
    xmlString privateKeyPsswd;
    xmlInt verboseInfo;
};

// Element "ssl", with the defaults of NetParams::SSLGlobal().
class KOLM_API XmlSSLGlobal : public XmlSSL {
public:
    explicit XmlSSLGlobal(xmlContainer* parent);
    xmlString libraryCrypto;
    xmlString librarySSL;
    xmlString caCertFile;
};

class KOLM_API XmlTcpClient : public XmlTcpServer {
public:
    XmlTcpClient(xmlContainer* parent, const String& name, const NetParams::Connection& defaults);
    XmlSocketConst socket;
    xmlDouble timeout;
    XmlSSL ssl;
};

// One access rule of a listener, element "host": a network and the access
// it gets ("deny", "plain", "ssl", "any"; empty is "any").
class KOLM_API XmlHBAEntry : public xmlStruct {
public:
    XmlHBAEntry(xmlContainer* parent, const String& name);
    xmlIpAddrMask from;
    xmlString access;
};

class KOLM_API XmlListener : public xmlStruct {
public:
    XmlListener(xmlContainer* parent, const String& name, const NetParams::Listener& defaults);
    XmlSocketConst socket;
    xmlInt port;
    xmlInt backLogLen;
    xmlDouble timer;
    XmlSSL ssl;
    xmlArray<XmlHBAEntry> hba;
    xmlBool bindLocal;
};

// A datagram socket. The multicast group is a host text (empty for none),
// resolved when the parameters are built.
class KOLM_API XmlDatagram : public xmlStruct {
public:
    XmlDatagram(xmlContainer* parent, const String& name, const NetParams::Datagram& defaults);
    xmlDouble timer;
    xmlDouble sendTimeOut;
    xmlBool disableNaigle;
    xmlInt sendBufSize;
    xmlInt recvBufSize;
    xmlInt port;
    xmlInt multicastTTL;
    xmlString multicastGroup;
    xmlBool multicastLoop;
};

}  // namespace Kolm
