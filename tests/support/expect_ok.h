// EXPECT_OK(x) and ASSERT_OK(x): x, an Outcome or a command's result, succeeded; when it did
// not, the assertion prints its failure text. A command's result succeeds when it answers JSON
// (folder_read's bytes are checked by their kind).
#pragma once

#include <gtest/gtest.h>

#include "base/command.h"
#include "base/outcome.h"

namespace mirtel::testing {

template <class T>
::testing::AssertionResult succeeded(const char* expression, const Outcome<T>& outcome) {
  if (outcome.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << outcome.error();
}

inline ::testing::AssertionResult succeeded(const char* expression, const CommandResult& result) {
  if (result.kind() == CommandResult::Kind::json) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " answered " << ::testing::PrintToString(result);
}

}  // namespace mirtel::testing

#define EXPECT_OK(x) EXPECT_PRED_FORMAT1(::mirtel::testing::succeeded, x)
#define ASSERT_OK(x) ASSERT_PRED_FORMAT1(::mirtel::testing::succeeded, x)
