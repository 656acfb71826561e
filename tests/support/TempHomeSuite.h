// A fixture whose whole suite runs under one TempHome: made before the suite's first test, so
// that the logger, which reads HOME once at its first line, writes there too, and removed
// after its last test.
#ifndef OSTREVIA_TESTS_SUPPORT_TEMPHOMESUITE_H_
#define OSTREVIA_TESTS_SUPPORT_TEMPHOMESUITE_H_

#include <gtest/gtest.h>

#include <memory>

#include "TempHome.h"

namespace ostrevia {

class TempHomeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { home().reset(new TempHome()); }
  static void TearDownTestSuite() { home().reset(); }

 private:
  static std::unique_ptr<TempHome>& home() {
    static std::unique_ptr<TempHome> s_home;
    return s_home;
  }
};

}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_TEMPHOMESUITE_H_
