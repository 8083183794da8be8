#pragma once

// A root for the filter and cache tests: nodes hang below it and it ignores
// what reaches it, so a test drives the tree with local messages of its own.

#include "engine/pipeline/AVNode.h"

namespace PipelineTest {

class TestRoot : public Pelto::AVNode {
public:
    explicit TestRoot(const Kolm::Ref<Pelto::Controller>& controller) : AVNode("root", controller) {}
    Type type() const override { return Root; }
    Pelto::AVNode* source() const override { return nullptr; }
    Pelto::AVNode* parent() const override { return nullptr; }
    void onMessage(Pelto::NodeMsg&) override {}
};

}  // namespace PipelineTest
