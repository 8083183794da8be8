#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Applet {

// Keys and values of usage records.
inline constexpr const char* kMsgTracerKeyDomain = "org.pelto.msgtracer.domain";
inline constexpr const char* kMsgTracerKeySignature = "org.pelto.msgtracer.signature";
inline constexpr const char* kMsgTracerKeySummarize = "org.pelto.msgtracer.summarize";
inline constexpr const char* kMsgTracerDomainAppletLaunch = "org.pelto.workflow.applet.launch";
inline constexpr const char* kMsgTracerSignatureApplet = "org.pelto.workflow.applet";

// Usage records: one line per record, "key=value" pairs separated by tabs,
// appended to $PELTO_MSGTRACER_LOG or else "msgtracer.log" in the runtime
// directory. Recording never fails the caller.
class MessageTracer {
public:
    static void logWithKeys(const std::vector<std::pair<std::string, std::string>>& keys);
};

} // namespace Applet
