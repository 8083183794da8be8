// The engine entry: the one place that turns a thrown Kolm::Error into a
// result code for hosts.
#include "engine/interface/IPelto.h"

#include "engine/core/Pelto3.h"
#include "foundation/runtime/Kolm.h"

namespace Pelto {

IPelto::~IPelto() {
    std::lock_guard lock(Pelto3::lifecycleLock());
    Kolm::done();
}

}  // namespace Pelto

Kolm::Ref<Pelto::IPelto> queryPeltoInterface(int version) {
    std::unique_lock lock(Pelto::Pelto3::lifecycleLock());
    Kolm::init(true, Kolm::InterfaceVersion);
    if (version > Pelto::PeltoInterfaceVersion) {
        Kolm::done();
        throw Kolm::Error(6005, "Unsupported iPelto interface version requested");
    }
    // A failing constructor runs the IPelto destructor, which releases the
    // foundation reference taken above.
    Pelto::Pelto3* engine = new Pelto::Pelto3();
    lock.unlock();
    return Kolm::Ref<Pelto::IPelto>(engine);
}

void queryPeltoInterface(Kolm::Ref<Pelto::IPelto>* out, Kolm::Error* err, int version) {
    if (!out) {
        if (err) *err = Kolm::errInvalidArgument("queryPeltoInterface: no place for the engine");
        return;
    }
    try {
        *out = queryPeltoInterface(version);
    } catch (const Kolm::Error& error) {
        *out = Kolm::Ref<Pelto::IPelto>();
        if (err) *err = error;
    }
}
