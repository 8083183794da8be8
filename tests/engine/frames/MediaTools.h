#pragma once

// Runs the command-line tools that serve as oracles (ffmpeg, ImageMagick)
// inside a scratch directory that disappears with the object, and moves raw
// bytes in and out of it.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

class MediaTools {
public:
    MediaTools() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelto-media-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
    }
    ~MediaTools() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    MediaTools(const MediaTools&) = delete;
    MediaTools& operator=(const MediaTools&) = delete;

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    void write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream out(path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + name);
    }

    std::vector<uint8_t> read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + name);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs a shell command in the scratch directory; the tool's messages land
    // in log.txt there, so a failing test can show them.
    int run(const std::string& command) const {
        const std::string line = "cd '" + m_dir.string() + "' && " + command + " >log.txt 2>&1";
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string log() const {
        std::ifstream in(path("log.txt"));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Fixture bytes: a smooth ramp with some noise from a fixed generator, so
    // that scaling has both gradients and edges to work on.
    static std::vector<uint8_t> pattern(size_t size, uint32_t seed = 12345) {
        std::vector<uint8_t> bytes(size);
        uint32_t state = seed;
        for (size_t i = 0; i < size; ++i) {
            state = state * 1664525u + 1013904223u;
            bytes[i] = uint8_t((i * 7) / 3 + (state >> 28));
        }
        return bytes;
    }

private:
    std::filesystem::path m_dir;
};
