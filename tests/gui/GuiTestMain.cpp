// Entry of the GUI test programs: the QApplication exists only once GoogleTest has taken its own
// flags, so listing the tests (CTest discovery, --gtest_list_tests) needs no display at all.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
