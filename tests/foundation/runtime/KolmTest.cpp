#include "foundation/runtime/Kolm.h"

#include <gtest/gtest.h>

#include "engine/interface/IPelto.h"
#include "tests/support/DynamicLibrary.h"

namespace {

using Kolm::Internals;

TEST(KolmStartup, InitAndDoneAreCountedAndTheLastDoneFrees) {
    ASSERT_EQ(Internals::internals, nullptr);
    Kolm::init(true, Kolm::InterfaceVersion);
    Internals* first = Internals::internals;
    ASSERT_NE(first, nullptr);
    Kolm::init(true, Kolm::InterfaceVersion);
    EXPECT_EQ(Internals::internals, first);
    EXPECT_EQ(first->users.load(), 2);
    Kolm::done();
    EXPECT_EQ(Internals::internals, first);
    EXPECT_EQ(first->users.load(), 1);
    Kolm::done();
    EXPECT_EQ(Internals::internals, nullptr);
    Kolm::done();  // an unmatched done is harmless
    EXPECT_EQ(Internals::internals, nullptr);
}

TEST(KolmStartup, BuildText) {
    EXPECT_STREQ(Kolm::build(), "release. version: 3.0.2 build: ^/libs/kolm/trunk:24102");
}

TEST(KolmStartup, LocaleIsSetUnlessKept) {
    unsetenv("LC_CTYPE");
    Kolm::init(false, Kolm::InterfaceVersion);
    const char* value = getenv("LC_CTYPE");
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(std::string(value) == "en_US.UTF-8" || std::string(value) == "C.UTF-8") << value;
    Kolm::done();
}

TEST(KolmStartupDeathTest, InterfaceMismatchAbortsThroughTheReport) {
    EXPECT_DEATH(Kolm::init(true, 20143),
                 "\\+ASSERT src/kolm\\(103\\): Inconsistent Interface \\(or STL-lib\\) version! Panic! Abort! Use "
                 "compatible Kolm version. Current Version is release. version: 3.0.2 build: "
                 "\\^/libs/kolm/trunk:24102");
}

TEST(KolmStartupDeathTest, GetWithoutInternalsAborts) {
    EXPECT_DEATH(Internals::get(), "\\+ASSERT src/kolm\\(56\\): Kolm internals empty");
}

TEST(KolmStartup, NewerVersionRequestIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kolmModuleInternalsVer(24103, false), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "+ASSERT src/kolm(385): Incorrect KOLM version requested! My version 24102, requested 24103 \n");
    Internals* served = kolmModuleInternalsVer(24102, false);
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(kolmModuleInternalsVer(100, false), served);
    kolmModuleInternalsFree(served);
}

TEST(KolmStartup, DebugReportForms) {
    struct Case {
        bool debugOnly;
        const char* extra;
        const char* expected;
    } cases[] = {
        {true, "tail", "// message tail\n"},
        {true, nullptr, "// message \n"},
        {false, "tail", "+ASSERT file.cpp(7): message tail\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kolmDbgReport(c.debugOnly, "file.cpp", 7, "message", c.extra), c.debugOnly);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

// Two modules that each carry the foundation, both opened RTLD_LOCAL as
// plug-ins are: the later one finds the earlier one's state and shares it.
TEST(KolmStartup, TwoModulesShareOneInternals) {
    DynamicLibrary pelto(PELTO_LIBRARY_PATH);
    DynamicLibrary module(KOLM_TEST_MODULE_PATH);
    auto query = pelto.entry<QueryPeltoInterfaceFn>("queryPeltoInterface");
    auto served = pelto.entry<Internals* (*)(unsigned, bool)>("kolmModuleInternalsVer");
    auto moduleInit = module.entry<void (*)()>("testModuleInit");
    auto moduleDone = module.entry<void (*)()>("testModuleDone");
    auto moduleInternals = module.entry<Internals* (*)()>("testModuleInternals");
    auto moduleUsers = module.entry<int (*)()>("testModuleUsers");

    Kolm::Ref<Pelto::IPelto> engine;
    Kolm::Error error;
    query(&engine, &error, 12);
    ASSERT_TRUE(engine);
    Internals* shared = served(Kolm::BuildNumber, false);

    moduleInit();
    EXPECT_EQ(moduleInternals(), shared);
    EXPECT_EQ(moduleUsers(), 2);

    // The engine goes first: the state stays for the module still using it.
    engine.release();
    EXPECT_EQ(moduleInternals(), shared);
    EXPECT_EQ(moduleUsers(), 1);

    moduleDone();
    EXPECT_EQ(moduleInternals(), nullptr);

    // Started again, the module gets working state, not the freed object.
    moduleInit();
    ASSERT_NE(moduleInternals(), nullptr);
    EXPECT_EQ(moduleUsers(), 1);
    moduleDone();
}

}  // namespace
