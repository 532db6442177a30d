#include "core/shared_library.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kelm {
namespace {

TEST(SharedLibrary, AMissingLibraryNamesItselfAndThePackageToInstall) {
  auto opened = SharedLibrary::open("libkelm-no-such-library.so.7", "the test library", "libkelm-test7");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find("the test library (libkelm-no-such-library.so.7) could not be loaded: "),
            std::string::npos)
      << opened.error();
  EXPECT_NE(opened.error().find("; install Debian's libkelm-test7 package"), std::string::npos)
      << opened.error();
}

TEST(SharedLibrary, FindsTheFunctionsItHasAndSaysWhenOneIsMissing) {
  auto opened = SharedLibrary::open("libc.so.6", "the C library", "libc6");
  ASSERT_TRUE(opened) << opened.error();

  decltype(&::strlen) length = nullptr;
  ASSERT_TRUE(opened->find("strlen", length));
  EXPECT_EQ(length("kelm"), 4u);

  decltype(&::strlen) missing = &::strlen;
  EXPECT_FALSE(opened->find("kelm_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(opened->too_old(),
            "the C library (libc.so.6) is older than this program needs; update Debian's libc6 package");
}

}  // namespace
}  // namespace kelm
