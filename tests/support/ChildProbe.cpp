// A child program for the process tests: each mode shows one thing a child
// can do to its parent (print what it received, flood its pipes, never end a
// line, close its output early, ignore SIGTERM, leave a grandchild behind).
// It uses nothing of the library, so what it reports is independent of it.

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(90);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string hex(const char* text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        out += digits[*p >> 4];
        out += digits[*p & 15];
    }
    return out;
}

// Every open descriptor but the one that lists them: "<fd> <target>" lines.
int listFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 91;
    std::string out;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == dirfd(dir)) continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = 0;
        out += std::to_string(fd) + " " + target + "\n";
    }
    closedir(dir);
    writeAll(1, out);
    return 0;
}

// The line `index` of a flood on `stream` ("out" or "err"); the tests build
// the same lines to compare.
std::string floodLine(const char* stream, long index) {
    return std::string(stream) + " " + std::to_string(index) + " " + std::string(static_cast<size_t>(index % 181), 'x') + "\n";
}

int flood(long bytesPerStream) {
    long written[2] = {0, 0};
    long index[2] = {0, 0};
    const char* names[2] = {"out", "err"};
    std::string chunk[2];
    while (written[0] < bytesPerStream || written[1] < bytesPerStream) {
        for (int s = 0; s < 2; ++s) {
            chunk[s].clear();
            // Small bursts alternating between the streams.
            for (int k = 0; k < 7 && written[s] < bytesPerStream; ++k) {
                const std::string line = floodLine(names[s], index[s]++);
                chunk[s] += line;
                written[s] += static_cast<long>(line.size());
            }
            if (!chunk[s].empty()) writeAll(s + 1, chunk[s]);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "fds") return listFds();
    if (mode == "args") {
        // One line per argument after the mode, in hex, so that blanks,
        // quotes and line ends inside an argument survive the trip.
        std::string out;
        for (int i = 2; i < argc; ++i) out += hex(argv[i]) + "\n";
        writeAll(1, out);
        return 0;
    }
    if (mode == "flood") return flood(std::atol(argv[2]));
    if (mode == "noeol") {
        // A repeated pattern with a three-byte character, never a line end.
        const long total = std::atol(argv[2]);
        const std::string pattern = "abcde\xe2\x82\xac";
        std::string out;
        while (static_cast<long>(out.size()) < total) out += pattern;
        out.resize(static_cast<size_t>(total));
        writeAll(1, out);
        return 0;
    }
    if (mode == "closeout") {
        writeAll(1, "before\n");
        close(1);
        usleep(300000);
        writeAll(2, "after\n");
        return 3;
    }
    if (mode == "ignoreterm") {
        signal(SIGTERM, SIG_IGN);
        writeAll(1, "ready\n");
        for (;;) pause();
    }
    if (mode == "grandchild") {
        // Leaves a grandchild that keeps the output pipes open long after
        // this process ended; its pid goes to standard error.
        writeAll(1, "first line\nunterminated");
        const pid_t pid = fork();
        if (pid == 0) {
            sleep(30);
            _exit(0);
        }
        writeAll(2, std::to_string(pid) + "\n");
        return 5;
    }
    if (mode == "env") {
        char cwd[PATH_MAX];
        std::string out = std::string("cwd ") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
        errno = 0;
        out += "nice " + std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n";
        out += "pgid " + std::to_string(getpgid(0)) + " pid " + std::to_string(getpid()) + "\n";
        for (char** e = environ; *e; ++e) out += std::string("env ") + *e + "\n";
        writeAll(1, out);
        return 0;
    }
    if (mode == "cat") {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            writeAll(1, std::string(buf, static_cast<size_t>(n)));
        }
    }
    if (mode == "sleep") {
        usleep(static_cast<useconds_t>(std::atof(argv[2]) * 1e6));
        return 0;
    }
    if (mode == "exit") return std::atoi(argv[2]);
    if (mode == "bytes") {
        // Writes its argument's hex digits back as raw bytes and a line end.
        std::string out;
        for (const char* p = argv[2]; p[0] && p[1]; p += 2) out += static_cast<char>(std::strtol(std::string(p, 2).c_str(), nullptr, 16));
        writeAll(1, out + "\n");
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 99;
}
