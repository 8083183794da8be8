#pragma once

#include "applet/platform/Error.h"
#include "applet/platform/PropertyList.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Applet {

// Codes of the workflow error domain.
inline constexpr int kAMWorkflowNewerVersionError = -100;
inline constexpr int kAMWorkflowDamagedError = -101;
// Loading errors of single actions lie in -214..-200; an action with one of
// them was not loaded.
inline constexpr int kAMActionMissingProgramError = -205;
inline constexpr int kAMActionUnknownTypeError = -212;
// A setting of an action that this version ignores; the action still loads.
inline constexpr int kAMActionIgnoredSettingError = -300;
// An action that ran and failed.
inline constexpr int kAMActionFailedError = -230;
// A runner asked to start while a run is in progress, or with no workflow.
inline constexpr int kAMWorkflowRunnerBusyError = -240;
inline constexpr int kAMWorkflowRunnerNoWorkflowError = -241;

// The framework's texts, by key; the key itself when unknown.
std::string AMAutomatorFrameworkString(const std::string& key);

// One step of a workflow: a program started with its argument vector, the
// workflow's input paths appended as further arguments.
struct AMAction {
    std::string name;
    std::vector<std::string> arguments;
};

// A workflow document is a property-list dictionary:
//   "version"  integer, at most kCurrentVersion
//   "actions"  array of dictionaries with
//              "name" (string), "type" ("run"), "arguments" (array of strings)
class AMWorkflow {
public:
    static constexpr long long kCurrentVersion = 1;

    // Builds a workflow from a document. Returns null with error set when the
    // document cannot be used; may also return a workflow with error set
    // when parts of the document were damaged and left out.
    static std::shared_ptr<AMWorkflow> initWithPropertyList(const PropertyList& plist, std::optional<Error>& error);

    const std::string& fileURL() const { return fileURL_; }
    void setFileURL(const std::string& path) { fileURL_ = path; }
    bool isBeingEdited() const { return beingEdited_; }
    void setBeingEdited(bool editing) { beingEdited_ = editing; }
    const std::vector<std::string>& input() const { return input_; }
    void setInput(std::vector<std::string> input) { input_ = std::move(input); }

    const std::vector<Error>& loadingErrors() const { return loadingErrors_; }
    const std::vector<AMAction>& actions() const { return actions_; }

private:
    std::string fileURL_;
    bool beingEdited_ = true;
    std::vector<std::string> input_;
    std::vector<Error> loadingErrors_;
    std::vector<AMAction> actions_;
};

} // namespace Applet
