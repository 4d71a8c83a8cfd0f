// Shared by the inference tests: the test models beside the test executable, the test key, and
// the captured log.
#pragma once

#include <cstdlib>
#include <string>

#include "geo_log_capture.h"
#include "testsupport/sim_root.h"
#include "utils/system_utils/system_utils.h"

namespace inference_test {

// "<folder of the test executable>\models\<stem>", in the Windows form the library uses.
inline std::string ModelBase(const std::string& stem) {
  const std::string dll = Ombrivance::Utils::GetDllPath();
  return dll.substr(0, dll.find_last_of("\\/")) + "\\models\\" + stem;
}

// The key and IV the build encrypted the test models with.
inline void UseTestKey() {
  setenv("QUORVANE_MODEL_KEY", QV_TEST_MODEL_KEY, 1);
  setenv("QUORVANE_MODEL_IV", QV_TEST_MODEL_IV, 1);
}

class InferenceTest : public geo_test::LogCaptureTest {
 protected:
  void SetUp() override {
    geo_test::LogCaptureTest::SetUp();
    UseTestKey();
  }
  static bool Logged(const std::string& text) { return !Find(text).empty(); }
  testsupport::ScopedSimRoot sim_root_;
};

}  // namespace inference_test
