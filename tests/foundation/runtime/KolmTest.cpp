#include "foundation/runtime/Kolm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/interface/IPelto.h"
#include "foundation/runtime/Print.h"
#include "tests/support/DynamicLibrary.h"
#include "tests/support/ProcessState.h"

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

// Several threads start and stop the foundation at once, each logging while
// it holds its start: every one finds working state, and the last done
// leaves none behind.
TEST(KolmStartup, ConcurrentInitAndDoneShareOneState) {
    ASSERT_EQ(Internals::internals, nullptr);
    constexpr int kThreads = 4;
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer sees an unguarded start directly; a few rounds do,
    // and each one costs it a walk of every loaded object, which it makes
    // slow (it re-reads the memory map on every dlopen).
    constexpr int kRounds = 8;
#else
    constexpr int kRounds = 3000;
#endif
    std::atomic<int> waiting{kThreads};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();  // all start together
            for (int i = 0; i < kRounds; ++i) {
                Kolm::init(true, Kolm::InterfaceVersion);
                Internals* state = Internals::internals;  // stable while this thread holds a start
                if (!state || state->users.load() < 1) ++broken;
                Kolm::out().printDebug(99, Kolm::String("round"));  // above the level: touches the log only
                Kolm::printDebug(99, Kolm::String("round"));
                Kolm::done();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(Internals::internals, nullptr);
    // A fresh start counts from one: no stray use or second object was left.
    Kolm::init(true, Kolm::InterfaceVersion);
    ASSERT_NE(Internals::internals, nullptr);
    EXPECT_EQ(Internals::internals->users.load(), 1);
    Kolm::done();
    EXPECT_EQ(Internals::internals, nullptr);
}

TEST(KolmStartup, BuildText) {
    EXPECT_STREQ(Kolm::build(), "release. version: 3.0.2 build: ^/libs/kolm/trunk:24102");
}

// Start-up leaves the host's process as it was: the environment and the
// descriptor limit always, the locale unless the host asks for it (and then
// only the character-type category, in the C library, not the environment).
TEST(KolmStartup, StartLeavesTheProcessAloneUnlessAskedForTheLocale) {
    TestSupport::LoweredDescriptorLimit lowered;
    const std::string hostLocale = std::setlocale(LC_ALL, nullptr);
    for (bool keepLocale : {true, false}) {
        SCOPED_TRACE(keepLocale ? "locale kept" : "locale asked for");
        const TestSupport::ProcessState before = TestSupport::ProcessState::now();
        Kolm::init(keepLocale, Kolm::InterfaceVersion);
        TestSupport::ProcessState started = TestSupport::ProcessState::now();
        const std::string ctype = std::setlocale(LC_CTYPE, nullptr);
        const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
        Kolm::done();
        EXPECT_EQ(TestSupport::changesBetween(started, TestSupport::ProcessState::now()), "") << "done undoes nothing";
        if (keepLocale) {
            EXPECT_EQ(ctype, "C");
        } else {
            EXPECT_TRUE(ctype == "en_US.UTF-8" || ctype == "C.UTF-8") << ctype;
            started.locale = before.locale;  // the one change asked for
        }
        EXPECT_EQ(numeric, "C");
        EXPECT_EQ(TestSupport::changesBetween(before, started), "");
        std::setlocale(LC_ALL, hostLocale.c_str());
    }
}

TEST(KolmStartupDeathTest, InterfaceMismatchAbortsThroughTheReport) {
    EXPECT_DEATH(Kolm::init(true, 20143),
                 "\\+ASSERT foundation/runtime/Kolm\\.cpp\\([0-9]+\\): Inconsistent Interface \\(or STL-lib\\) version! Panic! Abort! Use "
                 "compatible Kolm version. Current Version is release. version: 3.0.2 build: "
                 "\\^/libs/kolm/trunk:24102");
}

TEST(KolmStartupDeathTest, GetWithoutInternalsAborts) {
    EXPECT_DEATH(Internals::get(), "\\+ASSERT foundation/runtime/Kolm\\.cpp\\([0-9]+\\): Kolm internals empty");
}

TEST(KolmStartup, NewerVersionRequestIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(kolmModuleInternalsVer(24103, false), nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(report, std::regex("\\+ASSERT foundation/runtime/Kolm\\.cpp\\([0-9]+\\): Incorrect KOLM "
                                                    "version requested! My version 24102, requested 24103 \n")))
        << report;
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
