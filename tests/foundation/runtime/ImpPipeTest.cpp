#include "foundation/runtime/ImpPipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/String.h"
#include "foundation/time/Timer.h"

namespace {

using Kolm::Descriptor;
using Kolm::ImpPipe;

// A pipe whose read end an ImpPipe owns and whose write end the test keeps.
struct FedPipe {
    Descriptor writer;
    std::unique_ptr<ImpPipe> pipe;

    FedPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        writer.reset(fds[1]);
        pipe = std::make_unique<ImpPipe>("stdout", Descriptor(fds[0]));
    }
    void feed(const std::string& bytes) {
        ASSERT_EQ(write(writer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Every line available without waiting.
    std::vector<std::string> ready() {
        std::vector<std::string> lines;
        size_t length;
        while (char* line = pipe->aioPeekLine(&length)) {
            EXPECT_EQ(line[length], '\0');
            lines.emplace_back(line, length);
        }
        return lines;
    }
    // Every line up to the end, after closing the write end.
    std::vector<std::string> rest() {
        writer.reset();
        std::vector<std::string> lines;
        size_t length;
        while (char* line = pipe->readLine(&length, Kolm::Timer(20.0))) lines.emplace_back(line, length);
        EXPECT_TRUE(pipe->broken());
        return lines;
    }
};

using Lines = std::vector<std::string>;

// Each case is fed in the pieces given: the pieces show the line ends that
// arrive split over two reads.
TEST(ImpPipe, LineEndsAreFoundWhereverTheReadsSplitThem) {
    struct Case {
        std::vector<std::string> pieces;
        Lines lines;
    } cases[] = {
        {{"a\nb\r\nc\rd\r\r\ne\n\nf"}, {"a", "b", "c", "d", "e", "", "f"}},
        {{"x\r", "\ny\n"}, {"x", "y"}},             // CR now, its LF in the next read
        {{"x\r\r", "\r", "\ny"}, {"x", "y"}},       // a run of CRs over three reads
        {{"x\r", "y\n"}, {"x", "y"}},               // a bare CR ends a line too
        {{"par", "tial", " line\n"}, {"partial line"}},
        {{"no end"}, {"no end"}},                   // the rest comes back once closed
        {{"\n\n"}, {"", ""}},
        {{""}, {}},
    };
    for (const Case& c : cases) {
        FedPipe fed;
        Lines got;
        for (const std::string& piece : c.pieces) {
            fed.feed(piece);
            for (std::string& line : fed.ready()) got.push_back(line);
        }
        for (std::string& line : fed.rest()) got.push_back(line);
        EXPECT_EQ(got, c.lines) << "first piece: " << c.pieces.front();
    }
}

// A line longer than the buffer comes back in pieces that together are the
// line, each cut between two characters; the pieces are written while the
// reader is already waiting, so reads of every size occur.
TEST(ImpPipe, LongLineComesBackInWholeCharacterPieces) {
    std::string line;
    while (line.size() < 3 * ImpPipe::Capacity + 1000) line += "abcde\xe2\x82\xac";  // 8 bytes: cuts fall inside the euro sign
    FedPipe fed;
    std::string joined;
    std::vector<size_t> sizes;
    std::thread writer([&] {
        for (size_t at = 0; at < line.size(); at += 7000) fed.feed(line.substr(at, 7000));
        fed.feed("\nnext\n");
        fed.writer.reset();
    });
    size_t length;
    std::vector<std::string> pieces;
    while (char* piece = fed.pipe->readLine(&length, Kolm::Timer(20.0))) pieces.emplace_back(piece, length);
    writer.join();
    ASSERT_GE(pieces.size(), 5u);
    EXPECT_EQ(pieces.back(), "next");
    pieces.pop_back();
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), ImpPipe::MaxLine);
        EXPECT_TRUE(Kolm::Internal::checkUTf8(reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())))
            << "piece of " << piece.size() << " bytes splits a character";
        joined += piece;
    }
    EXPECT_TRUE(joined == line) << joined.size() << " bytes came back of " << line.size();
}

TEST(ImpPipe, ReadLineWithDeadlineReturnsAtTheDeadlineWhileThePipeStaysOpen) {
    FedPipe fed;
    fed.feed("no end yet");
    size_t length;
    const int64_t start = Kolm::Timer::tick();
    EXPECT_EQ(fed.pipe->readLine(&length, Kolm::Timer(0.2)), nullptr);
    const double elapsed = static_cast<double>(Kolm::Timer::tick() - start) / 1e6;
    EXPECT_GE(elapsed, 0.19);
    EXPECT_LT(elapsed, 5.0);
    EXPECT_FALSE(fed.pipe->broken());
    // Someone who knows no more will come takes the rest as it is.
    char* rest = fed.pipe->takeRest(&length);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(std::string(rest, length), "no end yet");
    EXPECT_EQ(fed.pipe->takeRest(&length), nullptr);
}

}  // namespace
