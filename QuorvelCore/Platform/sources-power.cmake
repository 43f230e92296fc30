quorvel_core_sources(
  DBusSupport.cpp
  LinuxPowerSourceService.cpp
  LinuxThermalSource.cpp
  LinuxClamshellSource.cpp
  LinuxPowerAssertionService.cpp
  LinuxNotificationService.cpp
)

# The chime plays through libcanberra; linked once the core library exists.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUORVEL_CANBERRA REQUIRED IMPORTED_TARGET libcanberra)
cmake_language(DEFER CALL target_link_libraries QuorvelCore PUBLIC PkgConfig::QUORVEL_CANBERRA)
