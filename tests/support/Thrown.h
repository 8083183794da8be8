#pragma once

#include <gtest/gtest.h>

#include "foundation/base/Error.h"

namespace TestSupport {

// The error a call throws; fails the test when it throws nothing.
template <class F>
Kolm::Error thrown(F f) {
    try {
        f();
    } catch (const Kolm::Error& e) {
        return e;
    }
    ADD_FAILURE() << "nothing thrown";
    return Kolm::Error();
}

}  // namespace TestSupport
