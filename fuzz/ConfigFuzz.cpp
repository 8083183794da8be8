// The configuration reader on arbitrary documents, in one file and in two
// layers. A document either fails with an Error or loads; whatever loads
// must store as text that loads back and stores to the very same text
// (nothing is lost or changed by a round trip).
// fuzz-layer: config
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/config/ConfigParser.h"
#include "foundation/config/XmlNetRecords.h"
#include "foundation/config/xmlArray.h"
#include "foundation/config/xmlRoot.h"
#include "foundation/config/xmlValue.h"

using namespace Kolm;

namespace {

struct Entry : xmlStruct {
    xmlString name{this, "name"};
    xmlInt port{this, "port", 80};
    xmlBinary key{this, "key", xmlBinary::Bytes()};
    Entry(xmlContainer* parent, const String& elementName) : xmlStruct(parent, elementName) {}
};

template <class Root>
struct Shape : Root {
    xmlInt max{this, "max", 1};
    xmlInt64 big{this, "big", 0LL};
    xmlBool on{this, "on", false};
    xmlDouble ratio{this, "ratio", 0.5};
    xmlString title{this, "title", String("t")};
    xmlTimeStamp when{this, "when", TimeStamp()};
    xmlArray<Entry> hosts{this, "hosts/entry"};
    xmlArray<Entry> extra{this, "extra/entry", true};
    XmlListener listener{this, "listener", NetParams::Listener(8080)};
    using Root::Root;
};

struct Single : Shape<xmlRoot> {};
struct Layered : Shape<xmlDoubleRoot> {
    Layered() : Shape<xmlDoubleRoot>("fuzz", false, String(), String()) {}
};

// The raw bytes go to the parser as a file's bytes would: invalid UTF-8
// reaches expat itself.
void roundTrip(const uint8_t* data, size_t size) {
    Single first;
    try {
        ConfigParser parser;
        if (!parser.parse(&first, reinterpret_cast<const char*>(data), static_cast<int>(size), 1)) return;
        first.zCheckValued();
    } catch (const Error&) {
        return;
    }
    const String stored = first.xStoreToString();
    Single second;
    try {
        second.xLoadFromString(stored);
    } catch (const Error& e) {
        std::fprintf(stderr, "stored text does not load: %s\n%s\n", e.what(), stored.c_str());
        std::abort();
    }
    if (second.xStoreToString() != stored) {
        std::fprintf(stderr, "round trip changed the text:\n%s\n", stored.c_str());
        std::abort();
    }
}

void layers(const String& document) {
    Layered root;
    try {
        root.zLoadXMLData(document, true, 0);
        root.zLoadXMLData(document, true, 1);
        (void)root.xStoreToString();
        if (root.extra.xSize() > 0) root.extra.xErase(root.extra.xSize() - 1);
        if (root.hosts.xSize() > 0) root.hosts.xInsert(0);
        (void)root.zNeedSave();
    } catch (const Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    roundTrip(data, size);
    String document;
    try {
        document = String(reinterpret_cast<const char*>(data), static_cast<int>(size));
    } catch (const Error&) {
        return 0;  // not UTF-8: no text to hand over
    }
    layers(document);
    return 0;
}
