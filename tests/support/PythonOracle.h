#pragma once

// Runs a Python script with the system's interpreter (which carries
// zoneinfo, tzdata and convertdate) and hands back its standard output
// split into lines. The scripts generate cases and expected values with
// fixed seeds, so a failure names a case that can be reproduced.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace PythonOracle {

inline std::vector<std::string> run(const std::string& script) {
    char path[] = "/tmp/pelto-oracle-XXXXXX.py";
    int fd = mkstemps(path, 3);
    if (fd < 0) throw std::runtime_error("mkstemps failed");
    close(fd);
    {
        std::ofstream f(path);
        f << script;
    }
    std::string command = std::string("/usr/bin/python3 ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        std::remove(path);
        throw std::runtime_error("popen failed");
    }
    std::string output;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    int status = pclose(pipe);
    std::remove(path);
    if (status != 0) throw std::runtime_error("python3 failed (is python3-convertdate installed?)");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace PythonOracle
