#pragma once

// Helpers for tests that check the library against the system's own tools
// (coreutils, bash, diff, python3) on real temporary trees.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ShellOracle {

struct Result {
    std::string out;
    int status = -1;  // the exit status, -1 when the command did not end normally
};

// Runs `command` with /bin/sh and returns its standard output.
inline Result run(const std::string& command) {
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The output of a command that must succeed, without its last line end.
inline std::string out(const std::string& command) {
    Result r = run(command);
    if (r.status != 0) throw std::runtime_error("command failed: " + command);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Single quotes for the shell.
inline std::string q(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A fresh directory under /tmp, removed with everything in it at the end.
// A whole file as bytes ("" when it cannot be read).
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces a file's contents with `text`.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/pelto-files-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
        m_path = name;
    }
    ~TempDir() { run("chmod -R u+rwx " + q(m_path) + " 2>/dev/null; rm -rf " + q(m_path)); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    // Runs a shell command inside the directory.
    std::string sh(const std::string& command) const { return out("cd " + q(m_path) + " && " + command); }

private:
    std::string m_path;
};

}  // namespace ShellOracle
