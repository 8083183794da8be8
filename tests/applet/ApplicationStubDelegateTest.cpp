// The launcher as users meet it: the real executable in a temporary bundle,
// driven through its arguments, dropped files and monitor applications.

#include "AppletSandbox.h"

#include "applet/platform/Application.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>

namespace {

using Lines = std::vector<std::string>;

// The start of the line a launcher writes when it reaches no monitor; the reason follows it on the
// same line.
constexpr const char* kNoMonitorLine = "Couldn't connect to Script Monitor or Automator Launcher: ";

// Every errorless launch in these tests also checks the trace record and
// that no error line was written.
void expectCleanRun(AppletSandbox& box, pid_t pid) {
    // The standard error text is printed with a failure so the cause is visible.
    EXPECT_EQ(box.wait(pid), 0) << box.err(pid);
    EXPECT_EQ(AppletSandbox::count(box.err(pid), "error"), 0u) << box.err(pid);
}

TEST(ApplicationStubDelegateTest, WorkflowArgumentChoosesTheDocument) {
    struct Case {
        const char* name;
        std::vector<std::string> args; // "@other" stands for the other workflow
        Lines expected;
    };
    // "-workflow" with no path, or placed after another switch, falls back to the bundle's own
    // document.
    const Case cases[] = {
        {"no arguments", {}, {"bundle"}},
        {"-workflow and a document", {"-workflow", "@other.wflow"}, {"other"}},
        {"-workflow and a bundle", {"-workflow", "@Other.app"}, {"other"}},
        {"-workflow alone", {"-workflow"}, {"bundle"}},
        {"another switch first", {"-Key", "value", "-workflow"}, {"bundle"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppletSandbox box;
        // {{"bundle"}} is a list of one Action whose tag is "bundle".
        box.writeBundleWorkflow({{"bundle"}});
        box.writeFile(box.root() + "/other.wflow", box.workflowDocument({{"other"}}));
        std::filesystem::create_directories(box.root() + "/Other.app/Contents");
        box.writeFile(box.root() + "/Other.app/Contents/document.wflow", box.workflowDocument({{"other"}}));
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(a[0] == '@' ? box.root() + "/" + a.substr(1) : a);
        pid_t pid = box.start(args);
        expectCleanRun(box, pid);
        EXPECT_EQ(box.actionLog(), c.expected);
        // Without monitors installed the run goes ahead and says so once.
        EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 1u) << box.err(pid);
        // One usage record per launch.
        Lines trace = AppletSandbox::lines(AppletSandbox::read(box.runtime() + "/pelto-applet/msgtracer.log"));
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_NE(trace[0].find("org.pelto.msgtracer.domain=org.pelto.workflow.applet.launch"), std::string::npos);
        EXPECT_NE(trace[0].find("org.pelto.msgtracer.signature=org.pelto.workflow.applet"), std::string::npos);
        EXPECT_NE(trace[0].find("org.pelto.msgtracer.summarize=YES"), std::string::npos);
    }
}

TEST(ApplicationStubDelegateTest, DocumentsThatCannotBeLoadedArePresentedAndQuit) {
    const std::string damaged =
        "The document \u201CDemo\u201D could not be opened because it is damaged or incomplete.";
    struct Case {
        const char* name;
        const char* document; // nullptr: no document in the bundle
        std::string expectedLine;
    };
    const Case cases[] = {
        {"no document", nullptr, damaged + " (pelto.workflow error -101)"},
        {"not XML", "this is not a property list", damaged + " (pelto.workflow error -101)"},
        {"not a dictionary", "<plist version=\"1.0\"><array/></plist>", damaged + " (pelto.workflow error -101)"},
        {"damaged action list",
         "<plist version=\"1.0\"><dict><key>version</key><integer>1</integer><key>actions</key>"
         "<array><string>stray</string></array></dict></plist>",
         damaged + " (pelto.workflow error -101)"},
        {"no version",
         "<plist version=\"1.0\"><dict><key>actions</key><array/></dict></plist>",
         "The workflow could not be read because it is damaged or incomplete. (pelto.workflow error -101)"},
        {"newer version",
         "<plist version=\"1.0\"><dict><key>version</key><integer>2</integer><key>actions</key>"
         "<array/></dict></plist>",
         "The document \u201CDemo\u201D could not be opened because it was saved with a newer version of "
         "Automator. Upgrade to a newer version of macOS. (pelto.workflow error -100)"},
        {"unknown action",
         "<plist version=\"1.0\"><dict><key>version</key><integer>1</integer><key>actions</key><array>"
         "<dict><key>name</key><string>Mystery</string><key>type</key><string>teleport</string></dict>"
         "</array></dict></plist>",
         "The action \u201CMystery\u201D could not be loaded because its type is unknown. (pelto.workflow error -212)"},
        {"action without program",
         "<plist version=\"1.0\"><dict><key>version</key><integer>1</integer><key>actions</key><array>"
         "<dict><key>name</key><string>Empty</string><key>type</key><string>run</string></dict>"
         "</array></dict></plist>",
         "The action \u201CEmpty\u201D could not be loaded because it names no program. (pelto.workflow error -205)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppletSandbox box;
        // Without a document, the bundle holds only its Info.plist and the launcher.
        if (c.document)
            box.writeFile(box.bundle() + "/Contents/document.wflow", c.document);
        pid_t pid = box.start({});
        // Each unloadable document gives status 1 and exactly one error line, prefixed with the
        // bundle's name "Demo: ".
        EXPECT_EQ(box.wait(pid), 1);
        Lines errors = AppletSandbox::lines(box.err(pid));
        ASSERT_EQ(errors.size(), 1u) << box.err(pid);
        EXPECT_EQ(errors[0], "Demo: " + c.expectedLine);
        // Nothing may run once loading fails.
        EXPECT_TRUE(box.actionLog().empty());
    }
}

TEST(ApplicationStubDelegateTest, MissingWorkflowPathIsNoSuchFile) {
    AppletSandbox box;
    box.writeBundleWorkflow({{"bundle"}});
    pid_t pid = box.start({"-workflow", box.root() + "/missing.wflow"});
    EXPECT_EQ(box.wait(pid), 1);
    // The whole standard error output is compared, including its single trailing newline.
    EXPECT_EQ(box.err(pid), "Demo: The file \u201Cmissing.wflow\u201D couldn\u2019t be opened because there is no "
                            "such file. (pelto.files error 4)\n");
    EXPECT_TRUE(box.actionLog().empty());
}

TEST(ApplicationStubDelegateTest, IgnoredSettingsOfAnActionDoNotStopTheRun) {
    AppletSandbox box;
    std::string document = box.workflowDocument({{"kept"}});
    // A replace of zero characters inserts before the first "<key>type</key>", adding an unknown
    // key and value to the first action.
    document.replace(document.find("<key>type</key>"), 0, "<key>colour</key><string>blue</string>");
    box.writeFile(box.bundle() + "/Contents/document.wflow", document);
    pid_t pid = box.start({});
    expectCleanRun(box, pid);
    EXPECT_EQ(box.actionLog(), Lines{"kept"});
}

TEST(ApplicationStubDelegateTest, DeeplyNestedSettingsLoadUpToTheLimitAndAreRefusedBeyond) {
    struct Case {
        size_t depth; // of the arrays in an ignored setting of an action
        int status;
        std::string err;
    };
    // 5000 nested arrays still load and 200000 are refused, so the limit lies between them.
    const Case cases[] = {
        {5000, 0, ""},
        {200000, 1,
         "Demo: The document \u201CDemo\u201D could not be opened because it is damaged or incomplete. "
         "(pelto.workflow error -101)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        AppletSandbox box;
        std::string document = box.workflowDocument({{"kept"}});
        std::string setting = "<key>colour</key>";
        // Builds depth nested empty arrays as the value of an ignored key.
        for (size_t i = 0; i < c.depth; ++i)
            setting += "<array>";
        for (size_t i = 0; i < c.depth; ++i)
            setting += "</array>";
        document.replace(document.find("<key>type</key>"), 0, setting);
        box.writeFile(box.bundle() + "/Contents/document.wflow", document);
        pid_t pid = box.start({});
        EXPECT_EQ(box.wait(pid), c.status) << box.err(pid);
        if (c.status == 0)
            EXPECT_EQ(box.actionLog(), Lines{"kept"});
        else
            EXPECT_EQ(box.err(pid), c.err);
    }
}

TEST(ApplicationStubDelegateTest, LaunchFilesRunOnceAsSeparateArguments) {
    AppletSandbox box;
    box.writeBundleWorkflow({{"first"}, {"second"}});
    // The path holds a space, a semicolon and a command substitution; if any of it ran as shell
    // code, the pwned file would exist.
    const std::string tricky = box.root() + "/a b;$(touch " + box.root() + "/pwned)";
    // "--" ends the options, so "-dash" is taken as a file name.
    pid_t pid = box.start({"--", tricky, "-dash"});
    expectCleanRun(box, pid);
    // Relative names are made absolute; the shell text of an action never
    // sees the paths, so nothing in them is run.
    const std::string dashed = std::filesystem::current_path().string() + "/-dash";
    EXPECT_EQ(box.actionLog(), (Lines{"first|" + tricky + "|" + dashed, "second|" + tricky + "|" + dashed}));
    EXPECT_FALSE(std::filesystem::exists(box.root() + "/pwned"));
}

TEST(ApplicationStubDelegateTest, DropsDuringARunRunAfterItInOrderWithAFreshWorkflow) {
    AppletSandbox box;
    // The first action blocks until release(); an action log of one line means it has logged and
    // is now waiting.
    box.writeBundleWorkflow({{"first", true}});
    pid_t pid = box.start({});
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.actionLog().size() == 1; }, 60));
    // The document changes while the first run goes on: queued drops must
    // load it again.
    box.writeBundleWorkflow({{"second"}});
    // Each drop command ends with status 0 once the running launcher has queued its files as a
    // separate run.
    ASSERT_EQ(box.drop({"/drop/A"}), 0);
    ASSERT_EQ(box.drop({"/drop/B1", "/drop/B2"}), 0);
    // The first run is still blocked, so the launcher must still be alive.
    EXPECT_TRUE(box.isAlive(pid));
    box.release();
    expectCleanRun(box, pid);
    // The queued drops run in the order they came, each with its own files and with the rewritten
    // document's action.
    EXPECT_EQ(box.actionLog(), (Lines{"first", "second|/drop/A", "second|/drop/B1|/drop/B2"}));
}

TEST(ApplicationStubDelegateTest, AQueuedDropThatCannotLoadDoesNotHoldUpTheOthers) {
    AppletSandbox box;
    box.writeBundleWorkflow({{"first", true}});
    pid_t pid = box.start({});
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.actionLog().size() == 1; }, 60));
    ASSERT_EQ(box.drop({"/drop/A"}), 0);
    ASSERT_EQ(box.drop({"/drop/B"}), 0);
    // The document is damaged after both drops are queued and before the first run ends.
    box.writeFile(box.bundle() + "/Contents/document.wflow", "damaged");
    box.release();
    // Both queued runs fail to load; each failure is shown and the
    // application still ends, with a status that says something failed.
    EXPECT_EQ(box.wait(pid), 1);
    // One -101 error is expected for each of the two queued drops.
    EXPECT_EQ(AppletSandbox::count(box.err(pid), "(pelto.workflow error -101)"), 2u) << box.err(pid);
    EXPECT_EQ(box.actionLog(), Lines{"first"});
}

TEST(ApplicationStubDelegateTest, DropOnAClosedApplicationLaunchesItWithTheFiles) {
    AppletSandbox box;
    box.writeBundleWorkflow({{"run"}});
    // With --no-launch and no launcher running, the test expects status 3; the second drop starts
    // the launcher with the file.
    EXPECT_EQ(box.drop({"/drop/A"}, true /*no launch*/), 3);
    EXPECT_EQ(box.drop({"/drop/A"}, false), 0);
    // Only the launch with the file ran, once.
    EXPECT_EQ(box.actionLog(), Lines{"run|/drop/A"});
}

TEST(ApplicationStubDelegateTest, StayOpenLoadsAtLaunchAndRunsOnlyOnDrops) {
    AppletSandbox box;
    // AMStayOpen is given as the string YES here and as <true/> in startStayOpen, so both
    // spellings are covered.
    box.writeInfo("  <key>AMStayOpen</key><string>YES</string>\n");
    box.writeBundleWorkflow({{"run"}});
    pid_t pid = box.start({});
    // Dropping is retried until the launcher's socket answers; a stay-open launch runs nothing by
    // itself.
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.drop({"/drop/A"}) == 0; }, 60));
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.actionLog().size() == 1; }, 60));
    // A closing applet ends right after its run; this one has to stay.
    EXPECT_FALSE(AppletSandbox::waitUntil([&] { return !box.isAlive(pid); }, 1.5));
    ASSERT_EQ(box.drop({"/drop/B"}), 0);
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.actionLog().size() == 2; }, 60));
    EXPECT_EQ(box.actionLog(), (Lines{"run|/drop/A", "run|/drop/B"}));
    EXPECT_TRUE(box.isAlive(pid));
    EXPECT_EQ(AppletSandbox::count(box.err(pid), "error"), 0u) << box.err(pid);
}

// A stay-open applet whose drop socket already answers.
pid_t startStayOpen(AppletSandbox& box) {
    box.writeInfo("  <key>AMStayOpen</key><true/>\n");
    box.writeBundleWorkflow({{"run"}});
    pid_t pid = box.start({});
    // Polls until a connection succeeds, so the caller knows the drop socket is listening.
    EXPECT_TRUE(AppletSandbox::waitUntil([&] { return box.connectDrop().valid(); }, 60));
    return pid;
}

// Each path ends with a NUL and one more NUL ends the drop, so {"/a", "/b"} gives "/a\0/b\0\0", 7
// bytes.
std::string dropMessage(const std::vector<std::string>& files) {
    std::string message;
    for (const auto& f : files)
        message += f + '\0';
    return message + '\0';
}

TEST(ApplicationStubDelegateTest, ALargeDropThatArrivesInTwoBurstsRunsWhole) {
    AppletSandbox box;
    pid_t pid = startStayOpen(box);
    // Over a mebibyte of paths: the first burst alone is more than that.
    Lines files;
    // 7000 paths of 180 characters plus one NUL each, and the final NUL, make 1267001 bytes, of
    // which the first burst is 1060921.
    for (int i = 0; i < 7000; ++i) {
        std::string file = "/drop/" + std::to_string(i) + "/";
        // Each path is padded with 'p' to 180 characters, so "/drop/0/" gets 172 of them.
        files.push_back(file + std::string(180 - file.size(), 'p'));
    }
    const std::string message = dropMessage(files);
    const size_t firstBurst = (1u << 20) + 12345; // in the middle of a path
    ASSERT_GT(message.size(), firstBurst + 100000);

    Applet::LocalSocket socket = box.connectDrop();
    ASSERT_TRUE(socket.valid());
    ASSERT_TRUE(socket.sendAll(message.substr(0, firstBurst), 60));
    // The pause: everything sent so far has been read by the applet.
    ASSERT_TRUE(AppletSandbox::waitUntil(
        [&] {
            int unread = -1;
            return ioctl(socket.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
        },
        60));
    ASSERT_TRUE(socket.sendAll(message.substr(firstBurst), 60));
    // Closing the write side lets the applet see that nothing follows the end marker.
    shutdown(socket.fd(), SHUT_WR);
    std::string answer;
    // The applet answers "ok" only for a drop it has taken whole.
    ASSERT_TRUE(socket.readLine(answer, 60));
    EXPECT_EQ(answer, "ok");

    // The action writes its long line in pieces: the run is over once it ends.
    const std::string log = box.root() + "/actions.log";
    // The run is over only once the log ends with the newline of the last line.
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return AppletSandbox::read(log).ends_with("\n"); }, 60));
    std::string expected = "run";
    for (const auto& f : files)
        expected += "|" + f;
    ASSERT_EQ(box.actionLog().size(), 1u);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure report short: only a count and the first
    // 200 characters of the line are printed.
    EXPECT_TRUE(box.actionLog()[0] == expected)
        << "ran " << AppletSandbox::count(box.actionLog()[0], "|") << " of " << files.size() << " files: "
        << box.actionLog()[0].substr(0, 200) << "\n"
        << box.err(pid);
    EXPECT_EQ(AppletSandbox::count(box.err(pid), "error"), 0u) << box.err(pid);
}

TEST(ApplicationStubDelegateTest, ADropThatIsNotWholeIsRefusedAndRunsNothing) {
    AppletSandbox box;
    pid_t pid = startStayOpen(box);
    const std::string good = dropMessage({"/drop/A", "/drop/B"});
    struct Case {
        const char* name;
        std::string sent;
        bool closed;        // the sender ends its side after sending
        std::string answer; // what the applet says
    };
    // Each case uses its own connection. In the first case the sender stays open, so the applet
    // refuses after 10 s with nothing more arriving.
    const Case cases[] = {
        {"sender stops mid-drop", good.substr(0, 10), false,
         "refused: nothing more of the drop came for 10 seconds"},
        {"stream ends before the end marker", good.substr(0, good.size() - 1), true,
         "refused: the drop ended before its end marker"},
        {"relative path", dropMessage({"/drop/A", "relative"}), true, "refused: a path of the drop is not absolute"},
        {"data after the end marker", good + "/drop/C", true, "refused: data follows the end of the drop"},
        {"too large", std::string(Applet::Application::kMaxDropBytes + 10, '/'), true,
         "refused: the drop is larger than 16777216 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Applet::LocalSocket socket = box.connectDrop();
        ASSERT_TRUE(socket.valid());
        // A refusal may come before the sender is done: sending may fail.
        socket.sendAll(c.sent, 60);
        if (c.closed)
            shutdown(socket.fd(), SHUT_WR);
        // Every refusal is answered with one line on the same connection.
        std::string answer;
        EXPECT_TRUE(socket.readLine(answer, 60));
        EXPECT_EQ(answer, c.answer);
    }
    // Nothing of the refused drops ran, and the applet still takes drops.
    ASSERT_EQ(box.drop({"/drop/after"}), 0);
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return !box.actionLog().empty(); }, 60));
    EXPECT_EQ(box.actionLog(), Lines{"run|/drop/after"});
    EXPECT_TRUE(box.isAlive(pid));
}

TEST(ApplicationStubDelegateTest, StayOpenPresentsALoadFailureAndKeepsRunning) {
    AppletSandbox box;
    box.writeInfo("  <key>AMStayOpen</key><true/>\n");
    pid_t pid = box.start({});
    // Without a document, the load error is shown and the stay-open launcher keeps running.
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return !box.err(pid).empty(); }, 60));
    EXPECT_NE(box.err(pid).find("(pelto.workflow error -101)"), std::string::npos);
    EXPECT_FALSE(AppletSandbox::waitUntil([&] { return !box.isAlive(pid); }, 1.5));
}

TEST(ApplicationStubDelegateTest, AFailingActionIsPresentedAndEndsTheRun) {
    AppletSandbox box;
    // The middle action runs /bin/false and logs nothing; "after" must never run.
    box.writeBundleWorkflow({{"before"}, {"Fail", false, "/bin/false"}, {"after"}});
    pid_t pid = box.start({});
    EXPECT_EQ(box.wait(pid), 1);
    EXPECT_EQ(box.actionLog(), Lines{"before"});
    // Standard error is compared from the first "Demo: " on, which must be exactly the one error
    // line.
    EXPECT_EQ(box.err(pid).substr(box.err(pid).find("Demo: ")),
              "Demo: The action \u201CFail\u201D encountered an error. Its program ended with status 1. "
              "(pelto.workflow error -230)\n");
}

TEST(ApplicationStubDelegateTest, MonitorShowsTheRun) {
    AppletSandbox box;
    // With no directory given, the monitor goes into coreServices(), the place the launcher is
    // given through the environment.
    box.installMonitor("ScriptMonitor.app");
    box.writeBundleWorkflow({{"step"}});
    // A plain argument is taken as a file to run the workflow with.
    pid_t pid = box.start({"/in/file"});
    expectCleanRun(box, pid);
    EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 0u);
    const std::string bundle = box.bundle();
    // The monitor may still be printing its last lines after the launcher quit.
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.out(pid).find("ScriptMonitor: quit") != std::string::npos; }, 30));
    // The monitor must see every message of the run in this order, including progress 0 and 1 for
    // the single action.
    EXPECT_EQ(AppletSandbox::lines(box.out(pid)),
              (Lines{"ScriptMonitor: launched", "ScriptMonitor: registered AMAutomatorLauncher",
                     "ScriptMonitor: workflowRunnerWillRun: " + bundle,
                     "ScriptMonitor: workflowRunner:willRunAction: " + bundle + " step",
                     "ScriptMonitor: workflowRunner:progressDidChange:forAction: " + bundle + " 0 step",
                     "ScriptMonitor: workflowRunner:progressDidChange:forAction: " + bundle + " 1 step",
                     "ScriptMonitor: workflowRunner:didRunAction: " + bundle + " step",
                     "ScriptMonitor: workflowRunnerDidRun: " + bundle, "ScriptMonitor: quit"}));
    EXPECT_EQ(box.actionLog(), Lines{"step|/in/file"});
}

// Without a place named in the environment, the monitor installed beside
// the launcher (as the install lays them out, whatever the prefix) is found.
TEST(ApplicationStubDelegateTest, MonitorInstalledBesideTheLauncherIsFound) {
    AppletSandbox box;
    // The empty PELTO_APPLET_CORESERVICES names no place, so only the install beside the launcher
    // can be found.
    box.installMonitor("ScriptMonitor.app", box.bundle() + "/Contents/MacOS/" + APPLET_CORESERVICES_FROM_BINDIR);
    box.writeBundleWorkflow({{"step"}});
    pid_t pid = box.start({}, {{"PELTO_APPLET_CORESERVICES", ""}});
    expectCleanRun(box, pid);
    EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 0u) << box.err(pid);
    ASSERT_TRUE(AppletSandbox::waitUntil([&] { return box.out(pid).find("ScriptMonitor: quit") != std::string::npos; }, 30))
        << box.out(pid);
    EXPECT_NE(box.out(pid).find("ScriptMonitor: workflowRunnerDidRun: " + box.bundle()), std::string::npos);
}

TEST(ApplicationStubDelegateTest, AMonitorThatRegistersLateIsFound) {
    AppletSandbox box;
    box.installMonitor("ScriptMonitor.app");
    box.writeBundleWorkflow({{"step"}});
    // The monitor registers only after 1.2 s, while the launcher retries.
    pid_t pid = box.start({}, {{"PELTO_MONITOR_REGISTER_DELAY", "1.2"}});
    expectCleanRun(box, pid);
    EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 0u) << box.err(pid);
    std::string shown = box.out(pid);
    // Launched once, although several attempts passed while it started.
    EXPECT_EQ(AppletSandbox::count(shown, "ScriptMonitor: launched"), 1u) << shown;
    // The monitor must register before the run's first message reaches it.
    EXPECT_LT(shown.find("registered"), shown.find("workflowRunnerWillRun:"));
    EXPECT_NE(shown.find("workflowRunnerDidRun:"), std::string::npos);
    EXPECT_EQ(box.actionLog(), Lines{"step"});
}

TEST(ApplicationStubDelegateTest, AMonitorThatDiesMidRunDoesNotStopTheRun) {
    AppletSandbox box;
    box.installMonitor("ScriptMonitor.app");
    box.writeBundleWorkflow({{"one"}, {"two"}});
    // It dies on the second message, before answering it.
    pid_t pid = box.start({}, {{"PELTO_MONITOR_DIE_AFTER", "2"}});
    expectCleanRun(box, pid);
    EXPECT_EQ(box.actionLog(), (Lines{"one", "two"}));
    std::string shown = box.out(pid);
    EXPECT_NE(shown.find("workflowRunner:willRunAction:"), std::string::npos) << shown;
    // The run goes on to its end, but the dead monitor shows nothing of the end of the run.
    EXPECT_EQ(shown.find("workflowRunnerDidRun:"), std::string::npos) << shown;
    EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 0u) << box.err(pid);
}

TEST(ApplicationStubDelegateTest, AMonitorThatNeverRegistersIsGivenUpAfterEightAttempts) {
    AppletSandbox box;
    // Only the second monitor is there, and it never registers.
    box.installMonitor("Automator Launcher.app");
    box.writeBundleWorkflow({{"step"}});
    // The launch is timed to check the waits between attempts.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = box.start({}, {{"PELTO_MONITOR_NEVER_REGISTER", "1"}});
    EXPECT_EQ(box.wait(pid), 0);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The eight attempts wait 0.25, 0.25, 0.5, ... 1.75 s: 7.25 s in all.
    EXPECT_GE(elapsed, 7.2);
    // The upper limit is loose, so only a hang fails it.
    EXPECT_LT(elapsed, 120);
    Lines errors = AppletSandbox::lines(box.err(pid));
    ASSERT_EQ(errors.size(), 1u) << box.err(pid);
    // The one error line carries the reason after the no-monitor prefix.
    EXPECT_NE(errors[0].find(std::string(kNoMonitorLine) +
                             "Error Domain=pelto.workflow Code=0 \"Could not connect to launched monitor application!\""),
              std::string::npos)
        << errors[0];
    // The monitor is launched only once, even though eight attempts are made to reach it.
    EXPECT_EQ(AppletSandbox::count(box.out(pid), "ScriptMonitor: launched"), 1u) << box.out(pid);
    EXPECT_EQ(box.actionLog(), Lines{"step"});
}

TEST(ApplicationStubDelegateTest, AMonitorWithoutARootObjectIsNotUsed) {
    AppletSandbox box;
    box.installMonitor("ScriptMonitor.app");
    box.writeBundleWorkflow({{"step"}});
    pid_t pid = box.start({}, {{"PELTO_MONITOR_NO_ROOT", "1"}});
    EXPECT_EQ(box.wait(pid), 0);
    // The second monitor is missing, so the line names that failure; the
    // first one was reached but shows nothing.
    EXPECT_EQ(AppletSandbox::count(box.err(pid), kNoMonitorLine), 1u) << box.err(pid);
    // The monitor that was reached shows no message of the run.
    EXPECT_EQ(box.out(pid).find("workflowRunnerWillRun:"), std::string::npos) << box.out(pid);
    EXPECT_EQ(box.actionLog(), Lines{"step"});
}

} // namespace
