// Anchor for the precompiled header the tests share (cmake/DzTesting.cmake).
