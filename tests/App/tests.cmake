# Plain model tests of the application (no window).
quorvel_test(BudgetPaneModelTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/BudgetPaneModelTests.cpp LIBS QuorvelGui)
quorvel_test(LidHoldTextTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/LidHoldTextTests.cpp LIBS QuorvelGui)
quorvel_test(EarlyHookIntakeTests LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/EarlyHookIntakeTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Hooks/HookTestSupport.cpp LIBS QuorvelGui)
quorvel_test(AgentIconTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentIconTests.cpp LIBS QuorvelGui)
quorvel_test(SingleInstanceTests SOURCES ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Hooks/HookTestSupport.cpp LIBS QuorvelGui
  DEPENDS Quorvel quorvel-app)

# Widget tests share one main that sets up the application and its palette.
function(quorvel_gui_test name)
  cmake_parse_arguments(GT "" "" "SOURCES;DEPENDS" ${ARGN})
  set(_files "")
  foreach(f ${GT_SOURCES})
    list(APPEND _files ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${f})
  endforeach()
  quorvel_test(${name} LABEL gui SOURCES ${_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/MascotGuiMain.cpp
               LIBS QuorvelGui Qt6::Test DEPENDS ${GT_DEPENDS})
endfunction()
quorvel_gui_test(AppContextGuiTests SOURCES AppContextTests.cpp)
quorvel_gui_test(ApplicationIconTests SOURCES ApplicationIconTests.cpp)
quorvel_gui_test(BudgetPaneGuiTests SOURCES BudgetPaneTests.cpp)
quorvel_gui_test(LookGuiTests SOURCES LookTests.cpp)
quorvel_gui_test(MainWindowGuiTests SOURCES MainWindowTests.cpp)
quorvel_gui_test(MascotGuiTests SOURCES GlyphRendererTests.cpp PixelMascotViewTests.cpp)
quorvel_gui_test(OnboardingGuiTests SOURCES OnboardingTests.cpp)
# The setup status is driven by the real relay's events.
quorvel_gui_test(AgentsAppearancePaneGuiTests SOURCES AgentsAppearancePaneTests.cpp ../Hooks/HookTestSupport.cpp
                 DEPENDS quorvel-relay)
quorvel_gui_test(PopoverContentGuiTests SOURCES PopoverContentTests.cpp)
quorvel_gui_test(SettingsPaneGuiTests SOURCES SettingsPaneTests.cpp)
quorvel_gui_test(SettingsViewGuiTests SOURCES SettingsViewTests.cpp)
quorvel_gui_test(StatusBarGuiTests SOURCES StatusBarTests.cpp StatusBarCoordinatorTests.cpp)

# The Agents pane's refreshes under LeakSanitizer (gcc's runtime, checked from
# inside the test rather than at exit).
quorvel_test(AgentsPaneLeakTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/AgentsPaneLeakTests.cpp LIBS QuorvelGui)
target_compile_options(AgentsPaneLeakTests PRIVATE -fsanitize=leak)
target_link_options(AgentsPaneLeakTests PRIVATE -fsanitize=leak)

# A first run and a second start under Xvfb and openbox (skipped, saying why, where they are missing).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUORVEL_TEST_XCB REQUIRED IMPORTED_TARGET xcb)
quorvel_test(WindowManagerGuiTests LABEL gui SOURCES ${CMAKE_CURRENT_LIST_DIR}/WindowManagerTests.cpp
  LIBS QuorvelGui Qt6::Test PkgConfig::QUORVEL_TEST_XCB DEPENDS Quorvel quorvel-app)

# What the surfaces say of a hold against desktop mocks on private buses.
quorvel_test(HoldSurfacesDBusTests LABEL dbus SOURCES ${CMAKE_CURRENT_LIST_DIR}/HoldSurfacesDBusTests.cpp LIBS QuorvelGui)
