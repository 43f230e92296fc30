quorvel_base_sources(LocalSocket.cpp PowerSourceSnapshot.cpp ProcFiles.cpp)
quorvel_core_sources(
  DBusSupport.cpp
  LinuxClamshellSource.cpp
  LinuxNotificationService.cpp
  GnomeSessionInhibit.cpp
  InhibitRoute.cpp
  LinuxPowerAssertionService.cpp
  LogindInhibit.cpp
  PortalInhibit.cpp
  PowerManagementInhibit.cpp
  ScreenSaverInhibit.cpp
  LinuxPowerSourceService.cpp
  LinuxThermalSource.cpp
  LocalSessions.cpp
  LogindInhibitors.cpp
  PortalGlobalShortcutGrabber.cpp
  ProcessListing.cpp
  ColorScheme.cpp
  PortalSetting.cpp
  ReduceMotion.cpp
  RunningApplications.cpp
  SystemPowerControl.cpp
  X11GlobalKeyGrabber.cpp
)

# The chime plays through libcanberra; the X11 key grab needs xcb.
pkg_check_modules(QUORVEL_CANBERRA REQUIRED IMPORTED_TARGET libcanberra)
pkg_check_modules(QUORVEL_XCB REQUIRED IMPORTED_TARGET xcb xcb-keysyms)
quorvel_core_link(PkgConfig::QUORVEL_CANBERRA PkgConfig::QUORVEL_XCB)
