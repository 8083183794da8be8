#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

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

// The code and text of the error a call throws; 0 and "no error" when it
// throws none (for tables whose rows may or may not fail).
inline std::pair<int, std::string> failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const Kolm::Error& error) {
        return {error.code(), std::string(error.text().c_str())};
    }
    return {0, "no error"};
}

}  // namespace TestSupport
