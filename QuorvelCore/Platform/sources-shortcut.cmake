pkg_check_modules(QUORVEL_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
quorvel_core_sources(X11GlobalKeyGrabber.cpp)
quorvel_core_link(PkgConfig::QUORVEL_XCB)
