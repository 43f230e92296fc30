quorvel_test(MascotSpriteTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/PixelSpriteTests.cpp)
