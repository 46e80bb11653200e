#include "database/passphrase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kiln {
namespace {

// Restores AMSCAN_PASSPHRASE as it was when the test began.
class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = std::getenv(kVariable);
    if (value != nullptr) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  static constexpr const char* kVariable = "AMSCAN_PASSPHRASE";

 private:
  std::optional<std::string> saved_;
};

TEST_F(PassphraseTest, EnvironmentWinsWhenSetAndNotEmpty) {
  ::unsetenv(kVariable);
  std::string builtIn = databasePassphrase();
  EXPECT_FALSE(builtIn.empty());

  ::setenv(kVariable, "another pass phrase", 1);
  // Compared without printing: a failure must not show the pass phrase.
  EXPECT_TRUE(databasePassphrase() == "another pass phrase");
  ::setenv(kVariable, "", 1);
  EXPECT_TRUE(databasePassphrase() == builtIn);
}

}  // namespace
}  // namespace kiln
