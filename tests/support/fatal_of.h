// Catching the program's fatal path in a unit test.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "frame/fatal.h"

namespace pv::test {

// The fatal report of a call that must end the run; a call that returns
// instead is a test failure (and an empty report).
inline FatalExit FatalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const FatalExit& exit) {
    return exit;
  }
  ADD_FAILURE() << "no fatal error";
  return {};
}

}  // namespace pv::test
