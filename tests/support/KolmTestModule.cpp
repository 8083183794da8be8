// Entries of the test module: start and stop its copy of the foundation and
// show which process-wide state it ended up with.
#include "foundation/runtime/Kolm.h"

#define TEST_MODULE_API extern "C" __attribute__((visibility("default")))

TEST_MODULE_API void testModuleInit() { Kolm::init(true, Kolm::InterfaceVersion); }
TEST_MODULE_API void testModuleDone() { Kolm::done(); }
TEST_MODULE_API Kolm::Internals* testModuleInternals() { return Kolm::Internals::internals; }
TEST_MODULE_API int testModuleUsers() {
    return Kolm::Internals::internals ? Kolm::Internals::internals->users.load() : -1;
}
