/* A small library for the run-time loading tests. */

__attribute__((visibility("default"))) int peltoPluginAnswer(void) { return 42; }

__attribute__((visibility("default"))) const char* peltoPluginName(void) { return "pelto test plugin"; }
