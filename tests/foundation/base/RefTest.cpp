#include "foundation/base/Ref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Kolm;

namespace {

std::atomic<int> g_alive{0};

struct IShape {
    virtual ~IShape() = default;
    virtual int sides() const = 0;
};
struct IColour {
    virtual ~IColour() = default;
};
struct Square : IShape {
    Square() { ++g_alive; }
    ~Square() override { --g_alive; }
    int sides() const override { return 4; }
};
struct PaintedSquare : Square, IColour {};

// Holds a Ref of its own; its destructor releases that one and makes and
// drops another, all while the Ref that deletes it is being released.
struct Node {
    explicit Node(Ref<Node> next) : next(std::move(next)) { ++g_alive; }
    virtual ~Node() {
        Ref<Square> scratch(new Square);
        scratch.release();
        --g_alive;
    }
    Ref<Node> next;
};

}  // namespace

TEST(Ref, CopiesShareOneCountAndTheLastDeletes) {
    {
        Ref<Square> a(new Square);
        EXPECT_EQ(a.useCount(), 1);
        Ref<Square> b = a;
        Ref<IShape> view = a;  // an interface view shares the count
        EXPECT_EQ(a.useCount(), 3);
        EXPECT_TRUE(view.sameObject(a));
        a.release();
        EXPECT_TRUE(a.isNull());
        EXPECT_EQ(a.countPtr(), nullptr);
        Ref<Square> moved = std::move(b);
        EXPECT_TRUE(b.isNull());
        EXPECT_EQ(view.useCount(), 2);
        EXPECT_EQ(g_alive.load(), 1);
    }
    EXPECT_EQ(g_alive.load(), 0);

    Ref<Square> none(static_cast<Square*>(nullptr));
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.countPtr(), nullptr) << "a null handle holds no count";
}

TEST(Ref, CastIsCheckedAndSharesTheCount) {
    Ref<IShape> shape(new PaintedSquare);
    Ref<Square> square(new Square);
    {
        Ref<IColour> colour = shape.cast<IColour>();  // a cross-cast between interface views
        ASSERT_FALSE(colour.isNull());
        EXPECT_EQ(shape.useCount(), 2);
        EXPECT_TRUE(colour.sameObject(shape));
        Ref<PaintedSquare> painted = colour.cast<PaintedSquare>();
        EXPECT_EQ(painted->sides(), 4);
        EXPECT_EQ(shape.useCount(), 3);
    }
    EXPECT_EQ(shape.useCount(), 1);

    Ref<IColour> unrelated = square.cast<IColour>();
    EXPECT_TRUE(unrelated.isNull());
    EXPECT_EQ(unrelated.countPtr(), nullptr);
    EXPECT_EQ(square.useCount(), 1) << "a failed cast leaves the count alone";
    EXPECT_TRUE(Ref<IShape>().cast<Square>().isNull());
}

// The object is deleted after the Ref lock is given back: destructors that
// release and create Refs, down a chain, complete without deadlock.
TEST(Ref, DestructorsMayUseRefs) {
    {
        Ref<Node> chain;
        for (int i = 0; i < 200; ++i) chain = Ref<Node>(new Node(chain));
        EXPECT_EQ(g_alive.load(), 200);
    }
    EXPECT_EQ(g_alive.load(), 0);
}

// Many threads copy, cast and release handles to shared objects while
// others create and drop their own. Every object is deleted exactly once;
// under the thread sanitizer, no race is reported.
TEST(Ref, SurvivesConcurrentCopiesCastsAndReleases) {
    constexpr int Threads = 6, Rounds = 3000;
    {
        Ref<IShape> shared(new PaintedSquare);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([shared, t] {
                std::vector<Ref<IShape>> mine;
                for (int i = 0; i < Rounds; ++i) {
                    Ref<IShape> copy = shared;
                    Ref<IColour> colour = copy.cast<IColour>();
                    EXPECT_FALSE(colour.isNull());
                    Ref<Square> square = colour.cast<Square>();
                    EXPECT_EQ(square->sides(), 4);
                    if ((i + t) % 3 == 0) mine.push_back(Ref<IShape>(new Square));
                    if (mine.size() > 8) mine.erase(mine.begin(), mine.begin() + 4);
                }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(shared.useCount(), 1);
    }
    EXPECT_EQ(g_alive.load(), 0);
}
