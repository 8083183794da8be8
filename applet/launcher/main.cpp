#include "applet/launcher/ApplicationStubDelegate.h"
#include "applet/platform/Application.h"
#include "applet/platform/Bundle.h"
#include "applet/platform/UserDefaults.h"

// A workflow framework that can run applets by itself provides this entry;
// it is looked for at run time and the launcher's own logic is used without it.
extern "C" int AMApplicationStubMain(int argc, char** argv) __attribute__((weak));

int main(int argc, char** argv) {
    {
        Applet::UserDefaults& defaults = Applet::UserDefaults::standard();
        if (defaults.boolForKey("AppleTextDirection") && Applet::Bundle::main().localizations().size() < 2)
            defaults.registerDefaults({{"NSForceRightToLeftWritingDirection", Applet::PropertyList::boolean(true)}});
    }
    if (AMApplicationStubMain) {
        AMApplicationStubMain(argc, argv);
        return 0;
    }
    Applet::Application& application = Applet::Application::shared();
    application.setDelegate(&Applet::ApplicationStubDelegate::shared());
    return application.run();
}
