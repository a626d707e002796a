// main() of the window tests: one application object on the real X server for
// all tests of the executable. Listing the tests needs no display.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!testing::GTEST_FLAG(list_tests))
        app = std::make_unique<QApplication>(argc, argv);
    return RUN_ALL_TESTS();
}
