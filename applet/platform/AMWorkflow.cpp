/*
 * Parses a workflow property-list document into the actions it can run, and supplies the
 * framework's message texts by key. A wrong or missing "version" or "actions", or a version above
 * kCurrentVersion, stops loading: the result is null and error is set. An entry that is not a
 * dictionary sets error, and loading goes on without it. Other problems with an action are
 * recorded in loadingErrors_ and the action is skipped. The exception is extra keys: they are
 * recorded, and the action still loads.
 */
#include "applet/platform/AMWorkflow.h"

#include <map>

namespace Applet {

// The map is a function-local static, built once on the first call. An unknown key such as "AMFoo"
// comes back unchanged as "AMFoo", so callers always have some text to show.
std::string AMAutomatorFrameworkString(const std::string& key) {
    static const std::map<std::string, std::string> strings = {
        {"AMDamagedDocument",
         "The document \u201C%@\u201D could not be opened because it is damaged or incomplete."},
        {"AMNewerVersionDocument",
         "The document \u201C%@\u201D could not be opened because it was saved with a newer version of "
         "Automator."},
        {"AMNewerVersionRecovery", "Upgrade to a newer version of macOS."},
        {"AMWorkflowDamaged", "The workflow could not be read because it is damaged or incomplete."},
        {"AMWorkflowNewer", "The workflow was saved with a newer version than this one can read."},
        {"AMActionUnknownType", "The action \u201C%@\u201D could not be loaded because its type is unknown."},
        {"AMActionMissingProgram", "The action \u201C%@\u201D could not be loaded because it names no program."},
        {"AMActionIgnoredSetting", "A setting of the action \u201C%@\u201D was ignored."},
        {"AMActionFailed", "The action \u201C%@\u201D encountered an error."},
        {"AMRunnerBusy", "The workflow is already running; another run can start only when it has finished."},
        {"AMRunnerNoWorkflow", "There is no workflow to run."},
    };
    auto it = strings.find(key);
    return it == strings.end() ? key : it->second;
}

namespace {

// The description is the key's text with name passed through formatWith. Document-level errors
// leave name empty because they name no action.
Error workflowError(int code, const std::string& key, const std::string& name = {}) {
    return Error(kWorkflowErrorDomain, code,
                 {{kErrorDescriptionKey, formatWith(AMAutomatorFrameworkString(key), name)}});
}

} // namespace

std::shared_ptr<AMWorkflow> AMWorkflow::initWithPropertyList(const PropertyList& plist, std::optional<Error>& error) {
    // Cleared first, so an error left from an earlier use cannot make a clean load look partial.
    error.reset();
    const PropertyList* version = plist.find("version");
    const PropertyList* actions = plist.find("actions");
    // Both keys must exist with the right types. A version stored as the string "1" counts as
    // damaged, not as version 1.
    if (!version || version->type() != PropertyList::Type::Integer || !actions || !actions->isArray()) {
        error = workflowError(kAMWorkflowDamagedError, "AMWorkflowDamaged");
        return nullptr;
    }
    // Only newer versions are refused. Any integer up to kCurrentVersion is accepted, including
    // zero and negatives.
    if (version->integerValue() > kCurrentVersion) {
        error = workflowError(kAMWorkflowNewerVersionError, "AMWorkflowNewer");
        return nullptr;
    }
    auto workflow = std::make_shared<AMWorkflow>();
    for (const PropertyList& entry : actions->items()) {
        if (!entry.isDictionary()) {
            // Left out; the caller learns the document was not whole.
            error = workflowError(kAMWorkflowDamagedError, "AMWorkflowDamaged");
            continue;
        }
        AMAction action;
        const PropertyList* name = entry.find("name");
        // A missing or non-string name becomes "Untitled", so every later error for this entry
        // still names an action.
        action.name = name && name->isString() ? name->text() : "Untitled";
        const PropertyList* type = entry.find("type");
        // Only the type "run" is loaded. No type, or any other type, skips the entry with an
        // unknown-type loading error.
        if (!type || type->text() != "run") {
            workflow->loadingErrors_.push_back(
                workflowError(kAMActionUnknownTypeError, "AMActionUnknownType", action.name));
            continue;
        }
        const PropertyList* arguments = entry.find("arguments");
        // Items that are not strings are dropped silently: ["echo", 3, "hi"] gives the arguments
        // echo and hi.
        if (arguments && arguments->isArray())
            for (const PropertyList& a : arguments->items())
                if (a.isString())
                    action.arguments.push_back(a.text());
        // The first argument is the program. An empty list, or an empty first string as in ["",
        // "x"], skips the action.
        if (action.arguments.empty() || action.arguments.front().empty()) {
            workflow->loadingErrors_.push_back(
                workflowError(kAMActionMissingProgramError, "AMActionMissingProgram", action.name));
            continue;
        }
        // One ignored-setting error is recorded per extra key. An entry with "icon" and "color"
        // records two, and the action is still added below.
        for (const std::string& key : entry.keys())
            if (key != "name" && key != "type" && key != "arguments")
                workflow->loadingErrors_.push_back(
                    workflowError(kAMActionIgnoredSettingError, "AMActionIgnoredSetting", action.name));
        workflow->actions_.push_back(std::move(action));
    }
    return workflow;
}

} // namespace Applet
