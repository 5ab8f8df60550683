#include <gtest/gtest.h>
TEST(CapturePortal, Placeholder) {}
